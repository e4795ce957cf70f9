'use strict'
// A js-libp2p 0.29.4 node with pubsub (libp2p-gossipsub 0.6.6 or
// libp2p-floodsub 0.23.1) for the pubsub interop tests, driven by commands
// on stdin, one per line:
//
//   dial <multiaddr>                     connect                  -> DIALED <peer>
//   subscribe <topic>                    join; messages then print MESSAGE lines
//                                                                  -> SUBSCRIBED <topic>
//   publish <topic> <text>               signed by this node       -> PUBLISHED <topic>
//   forge <peer> <topic> <kind> <text>   write one message straight on our stream
//                                        to <peer>; kind: badsig (data changed after
//                                        signing) or unsigned      -> FORGED <kind>
//   subscribers <topic>                  who it knows in the topic -> SUBSCRIBERS <topic> <list>
//   mesh <topic>                         its gossipsub mesh        -> MESH <topic> <list>
//   quit
//
//   node pubsub_peer.js [--router gossipsub|floodsub] [--key Ed25519|RSA]
//
// Start-up lines: "ID <peer>", one "LISTEN <multiaddr>" per address, "READY".
// Events: "CONNECT <peer>", "DISCONNECT <peer>", "PEERSUB <peer> <topic> <on|off>",
//   "MESSAGE topic=<t> from=<peer> seqno=<hex> data=<hex> via=<peer>".
// A failed command prints "FAIL <command> <text>"; a fatal problem "ERROR <text>".

const { say, createNode, serveCommands, runPeer } = require('./command_peer')
const Gossipsub = require('libp2p-gossipsub')
const Floodsub = require('libp2p-floodsub')
const multiaddr = require('multiaddr')
const crypto = require('crypto')

const hex = (bytes) => Buffer.from(bytes || []).toString('hex')

async function forge (node, peer, topic, kind, text) {
  const stream = node.pubsub.peers.get(peer)
  if (!stream || !stream.isWritable) throw new Error(`no writable pubsub stream to ${peer}`)
  let message = {
    from: node.peerId.toB58String(),
    data: Buffer.from(text),
    seqno: crypto.randomBytes(8),
    topicIDs: [topic]
  }
  if (kind === 'badsig') {
    message = await node.pubsub._buildMessage(message)
    message.data = Buffer.from(text + ' (changed after signing)')
  } else if (kind === 'unsigned') {
    message.from = node.peerId.toBytes()
  } else {
    throw new Error(`unknown forgery ${kind}`)
  }
  stream.write(node.pubsub._encodeRpc({ subscriptions: [], msgs: [message] }))
  return `FORGED ${kind}`
}

async function run (node, words, rest) {
  const [command, ...args] = words
  switch (command) {
    case 'dial': {
      const connection = await node.dial(multiaddr(args[0]))
      return `DIALED ${connection.remotePeer.toB58String()}`
    }
    case 'subscribe':
      node.pubsub.subscribe(args[0], (message) => {
        say(`MESSAGE topic=${args[0]} from=${message.from} seqno=${hex(message.seqno)} ` +
            `data=${hex(message.data)} via=${message.receivedFrom}`)
      })
      return `SUBSCRIBED ${args[0]}`
    case 'publish':
      await node.pubsub.publish(args[0], Buffer.from(rest(2)))
      return `PUBLISHED ${args[0]}`
    case 'forge':
      return forge(node, args[0], args[1], args[2], rest(4))
    case 'subscribers':
      return `SUBSCRIBERS ${args[0]} ${node.pubsub.getSubscribers(args[0]).sort().join(',')}`
    case 'mesh': {
      const mesh = node.pubsub.mesh ? node.pubsub.mesh.get(args[0]) : undefined
      return `MESH ${args[0]} ${[...(mesh || [])].sort().join(',')}`
    }
    default:
      throw new Error(`unknown command ${command}`)
  }
}

async function main () {
  const argv = process.argv.slice(2)
  const option = (name, fallback) =>
    argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback
  const router = option('--router', 'gossipsub')
  const keyType = option('--key', 'Ed25519')

  const node = await createNode({
    keyType,
    modules: { pubsub: router === 'floodsub' ? Floodsub : Gossipsub },
    config: { pubsub: { enabled: true, emitSelf: false, signMessages: true, strictSigning: true } }
  })
  node.connectionManager.on('peer:connect', (c) => say(`CONNECT ${c.remotePeer.toB58String()}`))
  node.connectionManager.on('peer:disconnect', (c) => say(`DISCONNECT ${c.remotePeer.toB58String()}`))
  node.pubsub.on('pubsub:subscription-change', (id, subscriptions) => {
    for (const sub of subscriptions) {
      say(`PEERSUB ${id.toB58String()} ${sub.topicID} ${sub.subscribe ? 'on' : 'off'}`)
    }
  })
  await serveCommands(node, run)
}

runPeer(main)
