'use strict'
// A WebSocket listener of libp2p-websockets 0.14.0 (it-ws / ws underneath)
// whose connections are handed over raw, without security or muxing.
// Usage: node ws_echo_peer.js <mode>
//   echo   echo every message back; "END <bytes>" when the dialer is gone
//   sizes  "MESSAGE <bytes> <binary|text>" per message; "END <bytes>" at the end
//   bye    send "bye", end our side (a closing handshake); "CLOSED <close code>"
//   big    send one message of 16 MiB + 1 byte; "SENT" when written
// Prints "LISTENING <port>" once it listens on 127.0.0.1.

process.on('unhandledRejection', (err) => console.log('ERROR ' + (err && err.message)))

const WebSockets = require('libp2p-websockets')
const multiaddr = require('multiaddr')
const pipe = require('it-pipe')

const mode = process.argv[2] || 'echo'
const upgrader = {
  upgradeInbound: async (maConn) => maConn,
  upgradeOutbound: async (maConn) => maConn
}

async function handle (conn) {
  let total = 0
  const count = async function * (source) {
    for await (const chunk of source) {
      total += chunk.length
      if (mode === 'sizes') {
        console.log(`MESSAGE ${chunk.length} ${typeof chunk === 'string' ? 'text' : 'binary'}`)
        continue
      }
      yield chunk
    }
  }
  if (mode === 'echo') {
    await pipe(conn.source, count, conn.sink)
    console.log(`END ${total}`)
  } else if (mode === 'sizes') {
    for await (const chunk of count(conn.source)) chunk // eslint-disable-line no-unused-expressions
    console.log(`END ${total}`)
  } else if (mode === 'bye') {
    conn.conn.socket.once('close', (code) => console.log(`CLOSED ${code}`))
    await conn.sink([Buffer.from('bye')])
  } else if (mode === 'big') {
    conn.conn.socket.send(Buffer.alloc(16 * 1024 * 1024 + 1, 7), () => console.log('SENT'))
  }
}

async function main () {
  const transport = new WebSockets({ upgrader })
  const listener = transport.createListener((conn) => {
    handle(conn).catch((err) => console.log('ERROR ' + err.message))
  })
  await listener.listen(multiaddr('/ip4/127.0.0.1/tcp/0/ws'))
  console.log(`LISTENING ${listener.getAddrs()[0].toOptions().port}`)
}

main().catch((err) => {
  console.log('ERROR ' + err.message)
  process.exit(1)
})
