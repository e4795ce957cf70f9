'use strict'
// A js-libp2p 0.29.4 peer (libp2p-gossipsub 0.6.6 or libp2p-floodsub 0.23.1)
// that speaks on the node's topic in raw bytes, for the chat interop test.
// Commands on stdin, one per line:
//
//   subscribe <topic>            -> SUBSCRIBED <topic>; then MESSAGE lines
//   publishhex <topic> <hex>     -> PUBLISHED <topic>
//   quit
//
//   node chat_peer.js [--router gossipsub|floodsub]
//
// Start-up lines: "ID <peer>", one "LISTEN <multiaddr>" per address, "READY".
// Events: "PEERSUB <peer> <topic> <on|off>", "MESSAGE from=<peer> data=<hex>".
// A failed command prints "FAIL <command> <text>"; a fatal problem "ERROR <text>".

// The packages live beside the other interop scripts (the working directory).
module.paths.unshift(require('path').join(process.cwd(), 'node_modules'))

const readline = require('readline')
const Libp2p = require('libp2p')
const TCP = require('libp2p-tcp')
const SECIO = require('libp2p-secio')
const MPLEX = require('libp2p-mplex')
const Gossipsub = require('libp2p-gossipsub')
const Floodsub = require('libp2p-floodsub')
const PeerId = require('peer-id')

process.on('unhandledRejection', (err) => {
  console.log(`LOG unhandled rejection: ${err && err.message}`)
})

const say = (line) => console.log(line)

async function run (node, words) {
  const [command, ...args] = words
  switch (command) {
    case 'subscribe':
      node.pubsub.subscribe(args[0], (message) => {
        say(`MESSAGE from=${message.from} data=${Buffer.from(message.data || []).toString('hex')}`)
      })
      return `SUBSCRIBED ${args[0]}`
    case 'publishhex':
      await node.pubsub.publish(args[0], Buffer.from(args[1] || '', 'hex'))
      return `PUBLISHED ${args[0]}`
    case 'quit':
      await node.stop()
      process.exit(0)
      break
    default:
      throw new Error(`unknown command ${command}`)
  }
}

async function main () {
  const argv = process.argv.slice(2)
  const router = argv.includes('--router') ? argv[argv.indexOf('--router') + 1] : 'gossipsub'
  const peerId = await PeerId.create({ keyType: 'Ed25519' })
  const node = await Libp2p.create({
    peerId,
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    modules: {
      transport: [TCP],
      connEncryption: [SECIO],
      streamMuxer: [MPLEX],
      pubsub: router === 'floodsub' ? Floodsub : Gossipsub
    },
    config: {
      peerDiscovery: { autoDial: false },
      pubsub: { enabled: true, emitSelf: false, signMessages: true, strictSigning: true }
    }
  })
  node.pubsub.on('pubsub:subscription-change', (id, subscriptions) => {
    for (const sub of subscriptions) {
      say(`PEERSUB ${id.toB58String()} ${sub.topicID} ${sub.subscribe ? 'on' : 'off'}`)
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
