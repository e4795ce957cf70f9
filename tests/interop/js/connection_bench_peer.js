'use strict'
// js-libp2p 0.29.4 (TCP, SECIO, mplex) for bench/connection_bench: the same
// bulk transfer as ours, between two js nodes, each in a node process of its
// own (so each end has a core, as ours have a thread).
//
//   node connection_bench_peer.js listen
//       -> "LISTEN <multiaddr with /p2p/>", "READY"; counts what each
//          /bench/bulk/1.0.0 stream carries and answers the count
//   node connection_bench_peer.js bulk <multiaddr> <MiB> <rounds>
//       -> one "ROUND <seconds>" per round: <MiB> in 256 KiB writes on one
//          stream, half-close, until the listener's count is back; then "DONE"
//
// A fatal problem prints "ERROR <text>".

const Libp2p = require('libp2p')
const TCP = require('libp2p-tcp')
const SECIO = require('libp2p-secio')
const MPLEX = require('libp2p-mplex')
const PeerId = require('peer-id')
const multiaddr = require('multiaddr')
const pipe = require('it-pipe')

const kProtocol = '/bench/bulk/1.0.0'
const kChunk = 256 * 1024
const kAckEvery = 1024 * 1024
const kInFlight = 3 * 1024 * 1024

process.on('unhandledRejection', (err) => {
  console.log(`LOG unhandled rejection: ${err && err.message}`)
})
// The bench holds our stdin open; when it ends (the bench is gone), so do we.
process.stdin.on('end', () => process.exit(0))
process.stdin.on('error', () => process.exit(0))
process.stdin.resume()

async function createNode (peerId, listen) {
  const node = await Libp2p.create({
    peerId,
    addresses: { listen: listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    modules: { transport: [TCP], connEncryption: [SECIO], streamMuxer: [MPLEX] },
    config: { peerDiscovery: { autoDial: false } }
  })
  await node.start()
  return node
}

async function listen () {
  const node = await createNode(await PeerId.create({ keyType: 'Ed25519' }), true)
  await node.handle(kProtocol, async ({ stream }) => {
    let count = 0
    await pipe(
      stream.source,
      async function * (source) {
        for await (const chunk of source) {
          const before = Math.floor(count / kAckEvery)
          count += chunk.length
          const acks = Math.floor(count / kAckEvery) - before
          if (acks > 0) yield Buffer.alloc(acks, 'a')
        }
        yield Buffer.from(`=${count}`)
      },
      stream.sink
    )
  })
  console.log(`LISTEN ${node.multiaddrs[0].toString()}/p2p/${node.peerId.toB58String()}`)
  console.log('READY')
}

async function bulk (address, mib, rounds) {
  const node = await createNode(await PeerId.create({ keyType: 'Ed25519' }), false)
  const target = multiaddr(address)
  const chunk = Buffer.alloc(kChunk, 0x42)
  const total = mib * 1024 * 1024
  for (let round = 0; round < rounds; round++) {
    const started = process.hrtime.bigint()
    const { stream } = await node.dialProtocol(target, kProtocol)
    // mplex here has no flow control: what the writer gets ahead piles up
    // and is sealed as one SECIO frame, and js SECIO drops a connection whose
    // frame passes 4 MiB. So the listener acknowledges every MiB and at most
    // kInFlight bytes are unacknowledged.
    let acked = 0
    let ackArrived = () => {}
    const answer = await pipe(
      (async function * () {
        for (let sent = 0; sent < total; sent += kChunk) {
          while (sent - acked * kAckEvery >= kInFlight) {
            await new Promise((resolve) => { ackArrived = resolve })
          }
          yield chunk
        }
      })(),
      stream,
      async (source) => {
        let text = ''
        for await (const part of source) {
          const piece = part.slice().toString()
          const end = piece.indexOf('=')
          acked += end < 0 ? piece.length : end
          if (end >= 0 || text) text += piece.slice(end < 0 ? 0 : end + 1)
          ackArrived()
        }
        return text
      }
    )
    const seconds = Number(process.hrtime.bigint() - started) / 1e9
    if (Number(answer) !== total) throw new Error(`listener counted ${answer} of ${total} bytes`)
    console.log(`ROUND ${seconds}`)
  }
  await node.stop()
}

const [mode, ...args] = process.argv.slice(2)
const run = mode === 'listen'
  ? listen()
  : mode === 'bulk'
    ? bulk(args[0], Number(args[1]), Number(args[2])).then(() => console.log('DONE'))
    : Promise.reject(new Error(`unknown mode ${mode}`))
run.catch((err) => { console.log(`ERROR ${err && err.message}`); process.exit(1) })
