'use strict'
// A js-libp2p 0.29.4 node with libp2p-kad-dht 0.20.5 (TCP, SECIO, mplex,
// identify, ping, DHT server) for the DHT interop tests, driven by commands
// on stdin, one per line:
//
//   dial <multiaddr>        connect                          -> DIALED <peer>
//   findpeer <peer>         DHT peer routing, then a ping    -> FOUND <peer> <addr,...>
//   ping <peer>             one ping                         -> PING <ms>
//   table                   its DHT routing table            -> TABLE <peer,...>
//   lookup <peer>           DHT peer routing alone, timed    -> LOOKUP <ms> local|network
//                           ("local": the target was in its table, no request sent)
//   request <peer>          one FIND_NODE to a peer, timed   -> REQUEST <ms>
//   quit
//
// Start-up lines: "ID <peer>", one "LISTEN <multiaddr>" per address, "READY".
// A failed command prints "FAIL <command> <text>"; a fatal problem "ERROR <text>".

const readline = require('readline')
const Libp2p = require('libp2p')
const TCP = require('libp2p-tcp')
const SECIO = require('libp2p-secio')
const MPLEX = require('libp2p-mplex')
const KadDHT = require('libp2p-kad-dht')
const Message = require('libp2p-kad-dht/src/message')
const PeerId = require('peer-id')
const multiaddr = require('multiaddr')

// Node 15+ ends the process on an unhandled rejection; this era's libp2p
// leaves some unawaited.
process.on('unhandledRejection', (err) => {
  console.log(`LOG unhandled rejection: ${err && err.message}`)
})

const say = (line) => console.log(line)

async function run (node, words) {
  switch (words[0]) {
    case 'dial': {
      const connection = await node.dial(multiaddr(words[1]))
      return `DIALED ${connection.remotePeer.toB58String()}`
    }
    case 'findpeer': {
      const target = PeerId.createFromB58String(words[1])
      const found = await node.peerRouting.findPeer(target, { timeout: 30000 })
      const addrs = found.multiaddrs.map((ma) => ma.toString()).join(',')
      await node.ping(target)
      return `FOUND ${found.id.toB58String()} ${addrs}`
    }
    case 'lookup': {
      const target = PeerId.createFromB58String(words[1])
      const local = Boolean(await node._dht.routingTable.find(target))
      const start = process.hrtime.bigint()
      await node._dht.findPeer(target, { timeout: 30000 })
      const ms = Number(process.hrtime.bigint() - start) / 1e6
      return `LOOKUP ${ms.toFixed(3)} ${local ? 'local' : 'network'}`
    }
    case 'request': {
      const target = PeerId.createFromB58String(words[1])
      const message = new Message(Message.TYPES.FIND_NODE, Buffer.from('bench'), 0)
      const start = process.hrtime.bigint()
      await node._dht.network.sendRequest(target, message)
      const ms = Number(process.hrtime.bigint() - start) / 1e6
      return `REQUEST ${ms.toFixed(3)}`
    }
    case 'ping': {
      const ms = await node.ping(PeerId.createFromB58String(words[1]))
      return `PING ${ms}`
    }
    case 'table': {
      const peers = node._dht.routingTable.kb.toArray().map((contact) => contact.peer.toB58String())
      return `TABLE ${peers.sort().join(',')}`
    }
    case 'quit':
      await node.stop()
      process.exit(0)
      break
    default:
      throw new Error(`unknown command ${words[0]}`)
  }
}

async function main () {
  const peerId = await PeerId.create({ keyType: 'Ed25519' })
  const node = await Libp2p.create({
    peerId,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    modules: { transport: [TCP], connEncryption: [SECIO], streamMuxer: [MPLEX], dht: KadDHT },
    config: {
      peerDiscovery: { autoDial: false },
      // A server that walks nowhere by itself: it knows only whom it meets.
      dht: { enabled: true, kBucketSize: 20, randomWalk: { enabled: false } }
    }
  })
  await node.start()
  say(`ID ${peerId.toB58String()}`)
  for (const ma of node.multiaddrs) say(`LISTEN ${ma.toString()}`)
  say('READY')

  const input = readline.createInterface({ input: process.stdin })
  input.on('line', (line) => {
    const words = line.trim().split(/\s+/)
    if (!words[0]) return
    run(node, words).then((answer) => answer && say(answer))
      .catch((err) => say(`FAIL ${words[0]} ${err.message}`))
  })
  input.on('close', () => node.stop().then(() => process.exit(0)))
}

main().catch((err) => {
  say(`ERROR ${err.message}`)
  process.exit(1)
})
