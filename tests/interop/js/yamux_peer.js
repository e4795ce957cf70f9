'use strict'
// A yamux-js 0.2.0 peer over a plain loopback TCP socket, for the yamux
// interop tests. Each stream carries one exchange: a 4-byte big-endian length
// N, then N bytes; the echoing side sends the N bytes back and half-closes.
//
//   node yamux_peer.js listen              echo every stream the dialer opens
//   node yamux_peer.js dial <port> <streams> <bigBytes>
//                                          open streams, check the echoes, ping
//
// Lines on stdout: "LISTENING <port>", "ECHOED <bytes>" (listen, after each
// stream), "DONE <good> <bad>", "PING ok" or "PING lost" (dial),
// "ERROR <text>".
//
// Two faults of yamux-js 0.2.0 shape this script:
// - its frame parser drops bytes when a frame arrives split over socket
//   reads, so FrameAligner hands it whole frames only;
// - it never acts on a FIN (it tests the flags for SYN instead), so a dialer
//   here knows an echo is complete by its length, not by the end of stream.

const net = require('net')
const { Transform } = require('stream')
const { Client, Server } = require('yamux-js')

const HEADER = 12
const config = { enableKeepAlive: false, logger: () => {} }

// The test holds our stdin open; when it ends (the test is gone), so do we.
process.stdin.on('end', () => process.exit(0))
process.stdin.on('error', () => process.exit(0))
process.stdin.resume()

process.on('uncaughtException', (err) => {
  console.log(`ERROR ${err && err.message}`)
  process.exit(1)
})

class FrameAligner extends Transform {
  constructor () {
    super()
    this.pending = Buffer.alloc(0)
  }

  _transform (chunk, encoding, done) {
    this.pending = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk
    while (this.pending.length >= HEADER) {
      const isData = this.pending.readUInt8(1) === 0
      const size = HEADER + (isData ? this.pending.readUInt32BE(8) : 0)
      if (this.pending.length < size) break
      this.push(this.pending.subarray(0, size))
      this.pending = this.pending.subarray(size)
    }
    done()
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

function attach (socket, session) {
  socket.on('error', () => {})
  session.on('error', () => {})
  socket.pipe(new FrameAligner()).pipe(session).pipe(socket)
}

function listen () {
  const server = net.createServer((socket) => {
    const session = new Server((stream) => {
      let echoed = 0
      let header = Buffer.alloc(0)
      let remaining = -1
      stream.on('error', () => {})
      stream.on('data', (chunk) => {
        if (remaining < 0) {
          header = Buffer.concat([header, chunk])
          if (header.length < 4) return
          remaining = header.readUInt32BE(0)
          chunk = header.subarray(4)
        }
        if (chunk.length > remaining) {
          console.log('ERROR more data than announced')
          chunk = chunk.subarray(0, remaining)
        }
        remaining -= chunk.length
        echoed += chunk.length
        if (chunk.length) stream.write(chunk)
        if (remaining === 0) {
          remaining = -2
          // Writes may still wait for window: half-close once they are out.
          stream.once('finish', () => {
            stream.close()
            console.log(`ECHOED ${echoed}`)
          })
          stream.end()
        }
      })
    }, config)
    attach(socket, session)
  })
  server.listen(0, '127.0.0.1', () => {
    console.log(`LISTENING ${server.address().port}`)
  })
}

function dial (port, streams, big) {
  const socket = net.connect(port, '127.0.0.1')
  socket.on('connect', () => {
    const session = new Client(config)
    attach(socket, session)
    let good = 0
    let bad = 0
    const finish = () => {
      if (good + bad < streams) return
      console.log(`DONE ${good} ${bad}`)
      session.ping()
      setTimeout(() => {
        console.log(session.pings.size === 0 ? 'PING ok' : 'PING lost')
        process.exit(0)
      }, 1000)
    }
    for (let i = 0; i < streams; i++) {
      const expected = pattern(i, payloadSize(i, big))
      const stream = session.open()
      const received = []
      let count = 0
      stream.on('error', () => {})
      stream.on('data', (chunk) => {
        received.push(chunk)
        count += chunk.length
        if (count >= expected.length) {
          const same = count === expected.length && Buffer.concat(received).equals(expected)
          if (same) good++; else bad++
          stream.removeAllListeners('data')
          stream.close()
          finish()
        }
      })
      const length = Buffer.alloc(4)
      length.writeUInt32BE(expected.length, 0)
      stream.write(Buffer.concat([length, expected]))
    }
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
  console.log('ERROR usage: yamux_peer.js listen | dial <port> <streams> <bigBytes>')
  process.exit(2)
}
