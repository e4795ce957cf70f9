'use strict'
// Handshakes per second of js-libp2p 0.29.4 dialling js-libp2p 0.29.4 for
// connection_bench: TCP + SECIO + mplex + identify, both ends in this one
// process, one new dialer node (fresh Ed25519 key, made before the clock
// starts) per handshake, as the C++ figure does. A handshake counts once the
// dialer's identify of the listener has filled its peer store.
//
//   node handshake_bench_peer.js <seconds> <concurrency>...
//
// Prints "READY", then per concurrency
// "HANDSHAKES <concurrency> <done> <failed> <seconds>", then "DONE".

const Libp2p = require('libp2p')
const TCP = require('libp2p-tcp')
const SECIO = require('libp2p-secio')
const MPLEX = require('libp2p-mplex')
const PeerId = require('peer-id')

process.on('unhandledRejection', (err) => {
  console.log(`LOG unhandled rejection: ${err && err.message}`)
})

const say = (line) => console.log(line)
// Keys made in advance per second of a run (key generation is not timed):
// far more than this stack manages on one core.
const kKeysPerSecond = 200
// One handshake that takes longer than this counts as failed.
const kHandshakeLimitMs = 10000

function options (peerId, listen) {
  return {
    peerId,
    addresses: { listen },
    modules: { transport: [TCP], connEncryption: [SECIO], streamMuxer: [MPLEX] },
    config: { peerDiscovery: { autoDial: false } }
  }
}

// Dials, waits for identify's result in the dialer's peer store, stops.
async function handshake (peerId, target, targetAddr) {
  const node = await Libp2p.create(options(peerId, []))
  await node.start()
  try {
    const identified = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('identify timed out')), kHandshakeLimitMs)
      node.peerStore.on('change:protocols', ({ peerId: id }) => {
        if (id.equals(target)) {
          clearTimeout(timer)
          resolve()
        }
      })
    })
    node.peerStore.addressBook.add(target, [targetAddr])
    await node.dial(target)
    await identified
  } finally {
    await node.stop()
  }
}

async function run (listener, seconds, concurrency) {
  const keys = []
  const count = Math.ceil(seconds * kKeysPerSecond)
  for (let i = 0; i < count; ++i) keys.push(await PeerId.create({ keyType: 'Ed25519' }))
  const target = listener.peerId
  const targetAddr = listener.multiaddrs[0]
  let next = 0
  let done = 0
  let failed = 0
  const start = process.hrtime.bigint()
  const deadline = start + BigInt(Math.round(seconds * 1e9))
  const loop = async () => {
    while (next < keys.length && process.hrtime.bigint() < deadline) {
      try {
        await handshake(keys[next++], target, targetAddr)
        ++done
      } catch (err) {
        ++failed
      }
    }
  }
  const loops = []
  for (let i = 0; i < concurrency; ++i) loops.push(loop())
  await Promise.all(loops)
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9
  say(`HANDSHAKES ${concurrency} ${done} ${failed} ${elapsed.toFixed(3)}`)
}

async function main () {
  const seconds = Number(process.argv[2] || 4)
  const levels = process.argv.slice(3).map(Number)
  const listenerId = await PeerId.create({ keyType: 'Ed25519' })
  const listener = await Libp2p.create(options(listenerId, ['/ip4/127.0.0.1/tcp/0']))
  await listener.start()
  say('READY')
  for (const concurrency of levels.length ? levels : [1, 4]) {
    await run(listener, seconds, concurrency)
  }
  await listener.stop()
  say('DONE')
  process.exit(0)
}

main().catch((err) => {
  say(`ERROR ${err.message}`)
  process.exit(1)
})
