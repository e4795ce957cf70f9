'use strict'
// A network of js-libp2p 0.29.4 nodes (SECIO, mplex, gossipsub 0.6.6), all in
// this one process (one event loop), for the pubsub benchmark. The C++
// benchmark builds the same graph of its own nodes and compares.
//
//   node pubsub_bench_peer.js <nodes> <edges> <latencyMessages> <intervalMs> <burst> <limitMs>
//
// <edges> is "a-b,c-d,...": node a dials node b. Node 0 publishes every
// message. Latency: <latencyMessages> messages, one each <intervalMs>, each
// carrying its send time; every other node notes when it got it. Throughput:
// <burst> messages published back to back for at most <limitMs>; the rate is
// the messages every other node got, per second, until all had arrived or
// <limitMs> passed.
//
// Lines: "READY <seconds to build the network> mesh <mesh sizes>",
// "LATENCY <median ms> <p99 ms> <samples> <expected>",
// "THROUGHPUT <messages per second> <delivered fraction>", "ERROR <text>".

const Libp2p = require('libp2p')
const TCP = require('libp2p-tcp')
const SECIO = require('libp2p-secio')
const MPLEX = require('libp2p-mplex')
const Gossipsub = require('libp2p-gossipsub')
const PeerId = require('peer-id')

const TOPIC = 'bench'

process.on('unhandledRejection', () => {})  // this era's pubsub leaves some unawaited
process.stdin.on('end', () => process.exit(0))
process.stdin.on('error', () => process.exit(0))
process.stdin.resume()

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const nowMs = () => Number(process.hrtime.bigint()) / 1e6

async function createNode () {
  const node = await Libp2p.create({
    peerId: await PeerId.create({ keyType: 'Ed25519' }),
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    modules: { transport: [TCP], connEncryption: [SECIO], streamMuxer: [MPLEX], pubsub: Gossipsub },
    config: {
      peerDiscovery: { autoDial: false },
      pubsub: { enabled: true, emitSelf: false, signMessages: true, strictSigning: true }
    }
  })
  await node.start()
  return node
}

function percentile (sorted, fraction) {
  if (sorted.length === 0) return NaN
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))]
}

async function main () {
  const [count, edgeText, latencyMessages, intervalMs, burst, limitMs] = process.argv.slice(2)
  const n = Number(count)
  const edges = edgeText.split(',').map((pair) => pair.split('-').map(Number))
  const started = nowMs()
  const nodes = []
  for (let i = 0; i < n; i++) nodes.push(await createNode())
  await Promise.all(edges.map(([a, b]) => nodes[a].dial(nodes[b].multiaddrs[0].encapsulate(
    `/p2p/${nodes[b].peerId.toB58String()}`))))

  // phase: 'latency' samples, 'burst' counts; messages of other phases are ignored.
  const samples = []
  let phase = 'latency'
  let burstDelivered = 0
  let burstDone = null
  for (let i = 1; i < n; i++) {
    nodes[i].pubsub.subscribe(TOPIC, (message) => {
      const data = Buffer.from(message.data)
      if (data[0] === 0x4c && phase === 'latency') {  // 'L'
        samples.push(nowMs() - data.readDoubleBE(1))
      } else if (data[0] === 0x42 && phase === 'burst') {  // 'B'
        if (++burstDelivered === Number(burst) * (n - 1) && burstDone) burstDone()
      }
    })
  }
  nodes[0].pubsub.subscribe(TOPIC, () => {})
  // Until every node knows its neighbours in the topic, then a few heartbeats for the mesh.
  const degree = new Array(n).fill(0)
  for (const [a, b] of edges) { degree[a]++; degree[b]++ }
  const deadline = nowMs() + 30000
  while (nodes.some((node, i) => node.pubsub.getSubscribers(TOPIC).length < degree[i])) {
    if (nowMs() > deadline) throw new Error('subscriptions did not spread')
    await sleep(50)
  }
  await sleep(3000)
  const meshSizes = nodes.map((node) => (node.pubsub.mesh.get(TOPIC) || new Set()).size)
  console.log(`READY ${((nowMs() - started) / 1000).toFixed(1)} mesh ${meshSizes.join(',')}`)

  for (let m = 0; m < Number(latencyMessages); m++) {
    const data = Buffer.alloc(64)
    data[0] = 0x4c
    data.writeDoubleBE(nowMs(), 1)
    await nodes[0].pubsub.publish(TOPIC, data)
    await sleep(Number(intervalMs))
  }
  await sleep(1000)
  samples.sort((x, y) => x - y)
  const expected = Number(latencyMessages) * (n - 1)
  console.log(`LATENCY ${percentile(samples, 0.5).toFixed(3)} ${percentile(samples, 0.99).toFixed(3)} ` +
              `${samples.length} ${expected}`)

  phase = 'burst'
  const allThere = new Promise((resolve) => { burstDone = resolve })
  const burstStart = nowMs()
  for (let m = 0; m < Number(burst) && nowMs() - burstStart < Number(limitMs); m++) {
    const data = Buffer.alloc(64)
    data[0] = 0x42
    data.writeUInt32BE(m, 1)
    await nodes[0].pubsub.publish(TOPIC, data)
  }
  await Promise.race([allThere, sleep(Math.max(0, burstStart + Number(limitMs) - nowMs()))])
  const seconds = (nowMs() - burstStart) / 1000
  const fraction = burstDelivered / (Number(burst) * (n - 1))
  console.log(`THROUGHPUT ${(Number(burst) * fraction / seconds).toFixed(2)} ${fraction.toFixed(4)}`)
  await Promise.race([Promise.all(nodes.map((node) => node.stop())), sleep(5000)])
  process.exit(0)
}

main().catch((err) => {
  console.log(`ERROR ${err && err.message}`)
  process.exit(1)
})
