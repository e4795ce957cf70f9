'use strict'
// A libp2p-secio 0.13.1 peer over a raw loopback TCP socket, for the secio
// interop tests. After the handshake it echoes every byte back until the
// other side ends its writing, then ends its own.
//
//   node secio_peer.js listen [keyType]
//   node secio_peer.js dial <port> [keyType] [expectedPeerId]
//
// Lines on stdout: "ID <own id>", "LISTENING <port>", "REMOTE <remote id>",
// "DONE <bytes echoed>", or "ERROR <text>" (exit status 1).

const net = require('net')
const PeerId = require('peer-id')
const secio = require('libp2p-secio')
const toDuplex = require('stream-to-it/duplex')

process.on('unhandledRejection', (err) => {
  console.log(`ERROR ${err && err.message}`)
  process.exit(1)
})

// The socket as an it-style duplex; secio hands the sink BufferLists, which a
// socket cannot write, so they are flattened first.
function socketDuplex (socket) {
  const { sink, source } = toDuplex(socket)
  return {
    source,
    sink: (chunks) => sink((async function * () {
      for await (const chunk of chunks) yield Buffer.isBuffer(chunk) ? chunk : chunk.slice()
    })())
  }
}

async function serve (socket, localPeer, expected) {
  try {
    const duplex = socketDuplex(socket)
    const { conn, remotePeer } = await secio.secureOutbound(localPeer, duplex, expected)
    console.log(`REMOTE ${remotePeer.toB58String()}`)
    // The sink returns at once; the echo is over when the socket has ended
    // both ways.
    let echoed = 0
    // Late socket errors (an aborted read as the socket closes) change
    // nothing: the count of echoed bytes tells whether the echo was complete.
    socket.removeAllListeners('error')
    socket.on('error', () => {})
    socket.once('close', () => {
      console.log(`DONE ${echoed}`)
      process.exit(0)
    })
    await conn.sink((async function * () {
      for await (const chunk of conn.source) {
        echoed += chunk.length
        yield chunk.slice()
      }
    })())
  } catch (err) {
    console.log(`ERROR ${err.message}`)
    socket.destroy()
    process.exit(1)
  }
}

async function main () {
  const [mode, ...rest] = process.argv.slice(2)
  const port = mode === 'dial' ? Number(rest.shift()) : 0
  const keyType = rest[0] || 'Ed25519'
  const expected = rest[1] ? PeerId.createFromB58String(rest[1]) : undefined
  const localPeer = await PeerId.create({ keyType, bits: 2048 })
  console.log(`ID ${localPeer.toB58String()}`)

  if (mode === 'listen') {
    const server = net.createServer({ allowHalfOpen: true }, (socket) => {
      server.close()
      serve(socket, localPeer, undefined)
    })
    server.listen(0, '127.0.0.1', () => console.log(`LISTENING ${server.address().port}`))
  } else if (mode === 'dial') {
    const socket = net.connect({ host: '127.0.0.1', port, allowHalfOpen: true })
    socket.once('connect', () => serve(socket, localPeer, expected))
    socket.once('error', (err) => {
      console.log(`ERROR ${err.message}`)
      process.exit(1)
    })
  } else {
    console.log('ERROR usage: secio_peer.js listen|dial ...')
    process.exit(1)
  }
}

main()
