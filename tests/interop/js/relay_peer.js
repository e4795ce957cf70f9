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

const { createNode, serveCommands, runPeer } = require('./command_peer')
const PeerId = require('peer-id')
const multiaddr = require('multiaddr')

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
    default:
      throw new Error(`unknown command ${words[0]}`)
  }
}

async function main () {
  const node = await createNode({
    // RELAY_LISTEN_IP: the address to listen on (the network lab's relay host).
    listen: [`/ip4/${process.env.RELAY_LISTEN_IP || '127.0.0.1'}/tcp/0`],
    config: { relay: { enabled: true, hop: { enabled: hop, active: false } } }
  })
  await serveCommands(node, run)
}

runPeer(main)
