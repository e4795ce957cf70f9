'use strict'
// What the js-libp2p 0.29.4 test peers driven by commands share: the node
// (TCP, SECIO, mplex on 127.0.0.1, dialling no one by itself), its start-up
// lines and the command loop on stdin.
//
// Start-up lines: "ID <peer>", one "LISTEN <multiaddr>" per address, "READY".
// Then each stdin line is a command answered by one line; a failed command
// prints "FAIL <command> <text>", a fatal problem "ERROR <text>" (exit
// status 1). "quit" or the end of stdin stops the node and the process.

const readline = require('readline')
const Libp2p = require('libp2p')
const TCP = require('libp2p-tcp')
const SECIO = require('libp2p-secio')
const MPLEX = require('libp2p-mplex')
const PeerId = require('peer-id')

// Node 15+ ends the process on an unhandled rejection; this era's libp2p
// leaves some unawaited.
process.on('unhandledRejection', (err) => {
  console.log(`LOG unhandled rejection: ${err && err.message}`)
})

const say = (line) => console.log(line)

// A new node; `transports`, `modules` and `config` add to the common ones.
async function createNode ({
  keyType = 'Ed25519', listen = ['/ip4/127.0.0.1/tcp/0'], transports = [], modules = {}, config = {}
} = {}) {
  const peerId = await PeerId.create({ keyType, bits: 2048 })
  return Libp2p.create({
    peerId,
    addresses: { listen },
    modules: { transport: [TCP, ...transports], connEncryption: [SECIO], streamMuxer: [MPLEX], ...modules },
    config: { peerDiscovery: { autoDial: false }, ...config }
  })
}

// Starts `node`, says who it is, then answers each command with
// `run(node, words, rest)`, where rest(n) is the text after the first n
// words; an answer of undefined prints nothing.
async function serveCommands (node, run) {
  await node.start()
  say(`ID ${node.peerId.toB58String()}`)
  for (const ma of node.multiaddrs) say(`LISTEN ${ma.toString()}`)
  say('READY')

  const stop = () => node.stop().then(() => process.exit(0))
  const input = readline.createInterface({ input: process.stdin })
  input.on('line', (line) => {
    const words = line.trim().split(/\s+/)
    if (!words[0]) return
    if (words[0] === 'quit') return stop()
    const rest = (n) => words.slice(n).join(' ')
    Promise.resolve().then(() => run(node, words, rest)).then((answer) => answer && say(answer))
      // One line per answer: this era's errors may span several.
      .catch((err) => say(`FAIL ${words[0]} ${String(err.message).replace(/\s+/g, ' ')}`))
  })
  input.on('close', stop)
}

// Runs the peer's `main`; what it throws is fatal.
function runPeer (main) {
  main().catch((err) => {
    say(`ERROR ${err.message}`)
    process.exit(1)
  })
}

module.exports = { say, createNode, serveCommands, runPeer }
