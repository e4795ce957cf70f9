// A @chainsafe/libp2p-yamux peer over a plain loopback TCP socket (no
// security), for the strict yamux interop tests. The first byte of every
// stream says what it is for:
//   'E'  echo: the other side writes back every byte after the 'E' as it
//        arrives and half-closes once it has read the end of the stream;
//   'R'  the other side resets the stream as soon as it has read the 'R';
//   'W'  the opener writes some bytes and then resets; the other side reads
//        until that reset and must see it as an error, not as an end.
//
//   node yamux_chainsafe_peer.mjs listen
//       serve one connection; lines "LISTENING <port>", then per stream
//       "ECHOED <bytes>", "RESET_SENT", "RESET_SEEN" or "RESET_MISSED"
//   node yamux_chainsafe_peer.mjs dial <port> <streams> <bigBytes>
//       open <streams> echo streams (every tenth carries <bigBytes>, more
//       than a window), one 'R' and one 'W' stream, then ping; lines
//       "DONE <good> <bad>", "RESET_SEEN" or "RESET_MISSED", "PING ok|lost"
// Any failure prints "ERROR <text>".

import net from 'node:net'
import { once } from 'node:events'
import { yamux } from '@chainsafe/libp2p-yamux'

// The test holds our stdin open; when it ends (the test is gone), so do we.
process.stdin.on('end', () => process.exit(0))
process.stdin.on('error', () => process.exit(0))
process.stdin.resume()
process.on('uncaughtException', (err) => {
  console.log(`ERROR ${err && err.message}`)
  process.exit(1)
})
process.on('unhandledRejection', (err) => {
  console.log(`ERROR ${err && err.message}`)
  process.exit(1)
})

// The library only needs somewhere to log; it stays quiet here.
const silent = Object.assign(() => {}, { error () {}, trace () {}, enabled: false })
silent.newScope = () => silent
const components = { logger: { forComponent: () => silent } }

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const bytesOf = (chunk) => (chunk instanceof Uint8Array ? chunk : chunk.subarray())

// Byte j of the payload of stream i; the C++ side computes the same.
function pattern (index, size) {
  const data = Buffer.alloc(size)
  for (let j = 0; j < size; j++) data[j] = (index * 31 + j * 7 + (j >> 8)) & 0xff
  return data
}

function payloadSize (index, big) {
  return index % 10 === 0 ? big : ((index * 7919) % 30000) + 1
}

// The library speaks async-iterable duplexes; a net.Socket is a Node stream.
function runMuxer (socket, direction, onIncomingStream) {
  const muxer = yamux({ enableKeepAlive: false })(components).createStreamMuxer({
    direction,
    onIncomingStream
  })
  socket.on('error', () => {})
  muxer.sink(socket).catch(() => {})
  ;(async () => {
    for await (const chunk of muxer.source) {
      if (!socket.write(bytesOf(chunk))) await once(socket, 'drain')
    }
    socket.end()
  })().catch(() => socket.destroy())
  return muxer
}

// Reads the first byte of a stream; the rest of that chunk comes back too.
async function readCommand (iterator) {
  const { value, done } = await iterator.next()
  if (done) return { command: '', rest: new Uint8Array(0) }
  const bytes = bytesOf(value)
  return { command: String.fromCharCode(bytes[0]), rest: bytes.subarray(1) }
}

// Reads until the stream ends; true when it ended by a reset.
async function endsByReset (iterator) {
  try {
    while (!(await iterator.next()).done) {}
    return false
  } catch {
    return true
  }
}

async function serveStream (stream) {
  const iterator = stream.source[Symbol.asyncIterator]()
  const { command, rest } = await readCommand(iterator)
  if (command === 'E') {
    let echoed = rest.length
    await stream.sink((async function * () {
      if (rest.length) yield rest
      for (let next = await iterator.next(); !next.done; next = await iterator.next()) {
        echoed += next.value.length
        yield next.value
      }
    })())
    console.log(`ECHOED ${echoed}`)
  } else if (command === 'R') {
    stream.abort(new Error('reset on request'))
    console.log('RESET_SENT')
  } else if (command === 'W') {
    console.log((await endsByReset(iterator)) ? 'RESET_SEEN' : 'RESET_MISSED')
  } else {
    console.log(`ERROR unknown command "${command}"`)
    stream.abort(new Error('unknown command'))
  }
}

function listen () {
  const server = net.createServer((socket) => {
    server.close()
    runMuxer(socket, 'inbound', (stream) => {
      serveStream(stream).catch((err) => console.log(`ERROR stream: ${err.message}`))
    })
  })
  server.listen(0, '127.0.0.1', () => console.log(`LISTENING ${server.address().port}`))
}

// One echo exchange; true when exactly the payload came back before the end.
async function echoExchange (muxer, index, big) {
  const expected = pattern(index, payloadSize(index, big))
  const stream = muxer.newStream()
  const sent = stream.sink([Buffer.concat([Buffer.from('E'), expected])])
  const received = []
  let count = 0
  for await (const chunk of stream.source) {
    received.push(bytesOf(chunk))
    count += chunk.length
    if (count > expected.length) break
  }
  await sent
  return count === expected.length && Buffer.concat(received).equals(expected)
}

async function dialExchanges (muxer, streams, big) {
  const results = await Promise.all(
    Array.from({ length: streams }, (_, i) => echoExchange(muxer, i, big).catch(() => false)))
  const good = results.filter((ok) => ok).length
  console.log(`DONE ${good} ${streams - good}`)

  // We ask for a reset: reading must fail, not end.
  const asked = muxer.newStream()
  asked.sink([Buffer.from('R')]).catch(() => {})
  console.log((await endsByReset(asked.source[Symbol.asyncIterator]())) ? 'RESET_SEEN'
    : 'RESET_MISSED')

  // We write, then reset; the C++ side reports what it saw.
  const resetting = muxer.newStream()
  resetting.sink((async function * () {
    yield Buffer.from('W some bytes before the reset')
    await sleep(500)
  })()).catch(() => {})
  await sleep(100)
  resetting.abort(new Error('reset by the test'))

  try {
    await Promise.race([muxer.ping(), sleep(5000).then(() => { throw new Error('timeout') })])
    console.log('PING ok')
  } catch {
    console.log('PING lost')
  }
  await sleep(200)
  await muxer.close().catch(() => {})
  process.exit(0)
}

function dial (port, streams, big) {
  const socket = net.connect(port, '127.0.0.1')
  socket.on('connect', () => {
    const muxer = runMuxer(socket, 'outbound', (stream) => stream.abort(new Error('unexpected')))
    dialExchanges(muxer, streams, big).catch((err) => {
      console.log(`ERROR ${err.message}`)
      process.exit(1)
    })
  })
  socket.on('error', (err) => {
    console.log(`ERROR ${err.message}`)
    process.exit(1)
  })
}

const [mode, ...args] = process.argv.slice(2)
if (mode === 'listen') {
  listen()
} else if (mode === 'dial') {
  dial(Number(args[0]), Number(args[1]), Number(args[2]))
} else {
  console.log('ERROR usage: yamux_chainsafe_peer.mjs listen | dial <port> <streams> <bigBytes>')
  process.exit(2)
}
