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

const { createNode, serveCommands, runPeer } = require('./command_peer')
const KadDHT = require('libp2p-kad-dht')
const Message = require('libp2p-kad-dht/src/message')
const PeerId = require('peer-id')
const multiaddr = require('multiaddr')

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
    default:
      throw new Error(`unknown command ${words[0]}`)
  }
}

async function main () {
  const node = await createNode({
    modules: { dht: KadDHT },
    config: {
      // A server that walks nowhere by itself: it knows only whom it meets.
      dht: { enabled: true, kBucketSize: 20, randomWalk: { enabled: false } }
    }
  })
  await serveCommands(node, run)
}

runPeer(main)
