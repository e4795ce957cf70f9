'use strict'
// A libp2p-mplex 0.10.1 peer over a plain loopback TCP socket, the muxer
// chosen with multistream-select 1.0.0 as libp2p does, for the mplex interop
// tests. Every stream is an echo: the opener writes its bytes and half-closes,
// the other side sends them back and half-closes.
//
//   node mplex_peer.js listen            offers only "/mplex/6.7.0"; echoes
//   node mplex_peer.js dial <port> <streams> <bigBytes>
//                                        offers "/yamux/1.0.0" then mplex; checks echoes
//
// Lines on stdout: "LISTENING <port>", "SELECTED <protocol>",
// "STREAMS <echoed streams>", "DONE <good> <bad>", "ERROR <text>".

const net = require('net')
const pipe = require('it-pipe')
const toDuplex = require('stream-to-it/duplex')
const mss = require('multistream-select')
const Mplex = require('libp2p-mplex')

// The test holds our stdin open; when it ends (the test is gone), so do we.
process.stdin.on('end', () => process.exit(0))
process.stdin.on('error', () => process.exit(0))
process.stdin.resume()

process.on('unhandledRejection', (err) => {
  console.log(`ERROR ${err && err.message}`)
  process.exit(1)
})

// The socket as an it-style duplex; BufferLists are flattened for the socket.
function socketDuplex (socket) {
  const { sink, source } = toDuplex(socket)
  return {
    source,
    sink: (chunks) => sink((async function * () {
      for await (const chunk of chunks) yield Buffer.isBuffer(chunk) ? chunk : chunk.slice()
    })())
  }
}

// Byte j of the payload of stream i; the C++ side computes the same.
function pattern (index, size) {
  const data = Buffer.alloc(size)
  for (let j = 0; j < size; j++) data[j] = (index * 31 + j * 7 + (j >> 8)) & 0xff
  return data
}

function payloadSize (index, big) {
  return index % 10 === 0 ? big : ((index * 7919) % 30000) + 1
}

function listen () {
  let echoed = 0
  const server = net.createServer(async (socket) => {
    socket.on('error', () => {})
    const { stream, protocol } = await new mss.Listener(socketDuplex(socket)).handle(['/mplex/6.7.0'])
    console.log(`SELECTED ${protocol}`)
    const muxer = new Mplex({
      onStream: async (muxed) => {
        try {
          await pipe(muxed, muxed)
          echoed++
          console.log(`STREAMS ${echoed}`)
        } catch (err) {
          console.log(`ERROR stream: ${err.message}`)
        }
      }
    })
    pipe(stream, muxer, stream).catch(() => {})
  })
  server.listen(0, '127.0.0.1', () => console.log(`LISTENING ${server.address().port}`))
}

function dial (port, streams, big) {
  const socket = net.connect(port, '127.0.0.1')
  socket.on('error', (err) => {
    console.log(`ERROR ${err.message}`)
    process.exit(1)
  })
  socket.on('connect', async () => {
    const dialer = new mss.Dialer(socketDuplex(socket))
    const { stream, protocol } = await dialer.select(['/yamux/1.0.0', '/mplex/6.7.0'])
    console.log(`SELECTED ${protocol}`)
    const muxer = new Mplex()
    pipe(stream, muxer, stream).catch(() => {})
    const results = await Promise.all([...Array(streams).keys()].map(async (i) => {
      const expected = pattern(i, payloadSize(i, big))
      const echoed = await pipe([expected], muxer.newStream(), async (source) => {
        const chunks = []
        for await (const chunk of source) chunks.push(chunk.slice())
        return Buffer.concat(chunks)
      })
      return echoed.equals(expected)
    }))
    const good = results.filter((ok) => ok).length
    console.log(`DONE ${good} ${results.length - good}`)
    process.exit(0)
  })
}

const [mode, ...args] = process.argv.slice(2)
if (mode === 'listen') {
  listen()
} else if (mode === 'dial') {
  dial(Number(args[0]), Number(args[1]), Number(args[2]))
} else {
  console.log('ERROR usage: mplex_peer.js listen | dial <port> <streams> <bigBytes>')
  process.exit(2)
}
