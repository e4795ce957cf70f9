'use strict'
// A js-libp2p 0.29.4 peer (libp2p-gossipsub 0.6.6 or libp2p-floodsub 0.23.1)
// that speaks on the node's topic in raw bytes, for the chat interop test.
// Commands on stdin, one per line:
//
//   subscribe <topic>            -> SUBSCRIBED <topic>; then MESSAGE lines
//   publishhex <topic> <hex>     -> PUBLISHED <topic>
//   dial <multiaddr>             -> DIALED <multiaddr>
//   quit
//
//   node chat_peer.js [--router gossipsub|floodsub] [--respond <ip> <number>]
//
// With --respond the peer acts as a service node: every REQUEST_APP_NODE on a
// subscribed topic is answered there with RESPONSE_APP_NODE {the request's
// appId, <ip>, <number>}, and "RESPONDED <appId hex>" is printed.
//
// Start-up lines: "ID <peer>", one "LISTEN <multiaddr>" per address, "READY".
// Events: "PEERSUB <peer> <topic> <on|off>" (the peer's subscriptions, as its
// stream to us brings them), "PEERSTREAM <peer>" (our pubsub stream to the peer
// is open and our subscriptions went out on it: from now on what we publish
// reaches it), "MESSAGE from=<peer> data=<hex>".
// A failed command prints "FAIL <command> <text>"; a fatal problem "ERROR <text>".

const { say, createNode, serveCommands, runPeer } = require('./command_peer')
const Gossipsub = require('libp2p-gossipsub')
const Floodsub = require('libp2p-floodsub')

// Just enough proto2 for the app-node kinds of the Request envelope.
const REQUEST_APP_NODE = 2
const RESPONSE_APP_NODE = 3

function varint (n) {
  const out = []
  for (; n > 0x7f; n = Math.floor(n / 128)) out.push((n % 128) | 0x80)
  out.push(n)
  return Buffer.from(out)
}

function bytesField (number, bytes) {
  return Buffer.concat([varint(number * 8 + 2), varint(bytes.length), bytes])
}

// Field number -> last value (a number for varints, a Buffer for bytes).
function readFields (data) {
  const fields = new Map()
  let at = 0
  const readVarint = () => {
    let value = 0
    for (let scale = 1; ; scale *= 128) {
      if (at >= data.length) throw new Error('unexpected EOF')
      const byte = data[at++]
      value += (byte & 0x7f) * scale
      if (byte < 0x80) return value
    }
  }
  while (at < data.length) {
    const tag = readVarint()
    const number = Math.floor(tag / 8)
    switch (tag % 8) {
      case 0: fields.set(number, readVarint()); break
      case 1: at += 8; break
      case 2: {
        const length = readVarint()
        if (at + length > data.length) throw new Error('unexpected EOF')
        fields.set(number, data.slice(at, at + length))
        at += length
        break
      }
      case 5: at += 4; break
      default: throw new Error('bad wire type')
    }
  }
  return fields
}

// The appId of a REQUEST_APP_NODE, or null for anything else.
function requestedAppId (data) {
  try {
    const request = readFields(Buffer.from(data || []))
    const body = request.get(4)
    if (request.get(1) !== REQUEST_APP_NODE || !Buffer.isBuffer(body)) return null
    const appId = readFields(body).get(1)
    return Buffer.isBuffer(appId) ? appId : null
  } catch (err) {
    return null
  }
}

function appNodeResponse (appId, ip, number) {
  const body = Buffer.concat([bytesField(1, appId), bytesField(2, Buffer.from(ip)),
    bytesField(3, Buffer.from(number))])
  return Buffer.concat([varint(8), varint(RESPONSE_APP_NODE), bytesField(5, body)])
}

async function run (node, words, respond) {
  const [command, ...args] = words
  switch (command) {
    case 'subscribe':
      node.pubsub.subscribe(args[0], (message) => {
        say(`MESSAGE from=${message.from} data=${Buffer.from(message.data || []).toString('hex')}`)
        const appId = respond && requestedAppId(message.data)
        if (!appId) return
        node.pubsub.publish(args[0], appNodeResponse(appId, respond.ip, respond.number))
          .then(() => say(`RESPONDED ${appId.toString('hex')}`))
          .catch((err) => say(`FAIL respond ${err.message}`))
      })
      return `SUBSCRIBED ${args[0]}`
    case 'dial':
      await node.dial(args[0])
      return `DIALED ${args[0]}`
    case 'publishhex':
      await node.pubsub.publish(args[0], Buffer.from(args[1] || '', 'hex'))
      return `PUBLISHED ${args[0]}`
    default:
      throw new Error(`unknown command ${command}`)
  }
}

async function main () {
  const argv = process.argv.slice(2)
  const router = argv.includes('--router') ? argv[argv.indexOf('--router') + 1] : 'gossipsub'
  const respondAt = argv.indexOf('--respond')
  const respond = respondAt >= 0 ? { ip: argv[respondAt + 1], number: argv[respondAt + 2] } : null
  const node = await createNode({
    modules: { pubsub: router === 'floodsub' ? Floodsub : Gossipsub },
    config: { pubsub: { enabled: true, emitSelf: false, signMessages: true, strictSigning: true } }
  })
  // Our own pubsub stream to a peer opens after our identify of it, apart
  // from the peer's stream to us (which brings its PEERSUB lines). Until ours
  // is open, what we publish is dropped for that peer without a word; once
  // open, our subscriptions go first on it. The router takes this handler
  // when it starts, so it is wrapped before start().
  const onPeerConnected = node.pubsub._onPeerConnected
  node.pubsub._onPeerConnected = async (peerId, connection) => {
    await onPeerConnected(peerId, connection)
    const streams = node.pubsub.peers.get(peerId.toB58String())
    if (streams && streams.isWritable) say(`PEERSTREAM ${peerId.toB58String()}`)
  }
  node.pubsub.on('pubsub:subscription-change', (id, subscriptions) => {
    for (const sub of subscriptions) {
      say(`PEERSUB ${id.toB58String()} ${sub.topicID} ${sub.subscribe ? 'on' : 'off'}`)
    }
  })
  await serveCommands(node, (node, words) => run(node, words, respond))
}

runPeer(main)
