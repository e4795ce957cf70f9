'use strict'
// A js-libp2p 0.29.4 node (TCP, SECIO, mplex, identify, ping, circuit relay
// v1) for the relay interop tests, driven by commands on stdin, one per line:
//
//   dial <multiaddr>        connect (a /p2p-circuit address goes through
//                           its relay)                        -> DIALED <peer>
//   ping <peer>             one ping on an existing or new
//                           connection                        -> PING <ms>
//   quit
//
// With the argument "hop" the node relays for others (HOP enabled, passive:
// only to peers it is connected to). Start-up lines: "ID <peer>", one
// "LISTEN <multiaddr>" per address, "READY". A failed command prints
// "FAIL <command> <text>"; a fatal problem "ERROR <text>".

const readline = require('readline')
const Libp2p = require('libp2p')
const TCP = require('libp2p-tcp')
const SECIO = require('libp2p-secio')
const MPLEX = require('libp2p-mplex')
const PeerId = require('peer-id')
const multiaddr = require('multiaddr')

// Node 15+ ends the process on an unhandled rejection; this era's libp2p
// leaves some unawaited.
process.on('unhandledRejection', (err) => {
  console.log(`LOG unhandled rejection: ${err && err.message}`)
})

const say = (line) => console.log(line)
const hop = process.argv.includes('hop')

async function run (node, words) {
  switch (words[0]) {
    case 'dial': {
      const connection = await node.dial(multiaddr(words[1]))
      return `DIALED ${connection.remotePeer.toB58String()}`
    }
    case 'ping': {
      const ms = await node.ping(PeerId.createFromB58String(words[1]))
      return `PING ${ms}`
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
    // RELAY_LISTEN_IP: the address to listen on (the network lab's relay host).
    addresses: { listen: [`/ip4/${process.env.RELAY_LISTEN_IP || '127.0.0.1'}/tcp/0`] },
    modules: { transport: [TCP], connEncryption: [SECIO], streamMuxer: [MPLEX] },
    config: {
      peerDiscovery: { autoDial: false },
      relay: { enabled: true, hop: { enabled: hop, active: false } }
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
      // One line per answer: this era's errors may span several.
      .catch((err) => say(`FAIL ${words[0]} ${String(err.message).replace(/\s+/g, ' ')}`))
  })
  input.on('close', () => node.stop().then(() => process.exit(0)))
}

main().catch((err) => {
  say(`ERROR ${err.message}`)
  process.exit(1)
})
