'use strict'
// A js-libp2p 0.29.4 node (TCP and WebSocket, SECIO, mplex, identify, ping)
// for the host interop tests, driven by commands on stdin, one per line:
//
//   dial <multiaddr>                 connect             -> DIALED <peer>
//   ping <peer>                      one ping            -> PING <ms>
//   identify <peer>                  our own identify query, decoded and checked
//                                    -> IDENTIFY key=<ok|bad> record=<ok|...> agent=<..> ...
//   protocols <peer>                 what its peer store holds -> PEERPROTOCOLS <peer> <list>
//   certified <peer>                 signed record accepted?    -> CERTIFIED <peer> <yes|no>
//   conns <peer>                     its connections to the peer -> CONNS <n> <direction>:<addr>,...
//   handle <protocol>                echo handler; pushes identify -> HANDLED <protocol>
//   echo <peer> <protocol> <text>    stream round trip          -> ECHO <text>
//   quit
//
//   node libp2p_peer.js [--key Ed25519|RSA] [--ws]
//
// Start-up lines: "ID <peer>", one "LISTEN <multiaddr>" per address, "READY".
// Events: "CONNECT <peer>", "DISCONNECT <peer>", "PROTOCOLS <peer> <list>".
// A failed command prints "FAIL <command> <text>"; a fatal problem "ERROR <text>".

const { say, createNode, serveCommands, runPeer } = require('./command_peer')
const WS = require('libp2p-websockets')
const PeerId = require('peer-id')
const multiaddr = require('multiaddr')
const pipe = require('it-pipe')
const lp = require('it-length-prefixed')
const { toBuffer } = require('it-buffer')
const { collect, take } = require('streaming-iterables')
const { Message } = require('libp2p/src/identify')
const Envelope = require('libp2p/src/record/envelope')
const PeerRecord = require('libp2p/src/record/peer-record')

const list = (protocols) => [...protocols].sort().join(',')

async function identifyQuery (node, peerId) {
  const { stream } = await node.dialProtocol(peerId, '/ipfs/id/1.0.0')
  const [data] = await pipe([], stream, lp.decode(), take(1), toBuffer, collect)
  if (!data) throw new Error('no identify message')
  const message = Message.decode(data)
  const keyId = await PeerId.createFromPubKey(message.publicKey)
  let record = 'none'
  let recordAddrs = ''
  if (message.signedPeerRecord && message.signedPeerRecord.length > 0) {
    try {
      const envelope = await Envelope.openAndCertify(message.signedPeerRecord, PeerRecord.DOMAIN)
      const peerRecord = PeerRecord.createFromProtobuf(envelope.payload)
      record = envelope.peerId.equals(peerId) && peerRecord.peerId.equals(peerId) ? 'ok' : 'wrongpeer'
      recordAddrs = peerRecord.multiaddrs.map((ma) => ma.toString()).join(',')
    } catch (err) {
      record = `bad(${err.message})`
    }
  }
  let observed = ''
  try {
    observed = multiaddr(message.observedAddr).toString()
  } catch (_) {}
  return [
    `key=${keyId.equals(peerId) ? 'ok' : 'bad'}`,
    `record=${record}`,
    `recordAddrs=${recordAddrs}`,
    `listenAddrs=${message.listenAddrs.map((a) => multiaddr(a).toString()).join(',')}`,
    `observed=${observed}`,
    `protocolVersion=${message.protocolVersion}`,
    `protocols=${list(message.protocols)}`,
    `agent=${message.agentVersion}`
  ].join(' ')
}

async function echoRoundTrip (node, peerId, protocol, text) {
  const { stream } = await node.dialProtocol(peerId, protocol)
  const chunks = await pipe([Buffer.from(text)], stream, toBuffer, collect)
  return Buffer.concat(chunks).toString()
}

async function run (node, words) {
  const [command, ...args] = words
  const peer = () => PeerId.createFromB58String(args[0])
  switch (command) {
    case 'dial': {
      const connection = await node.dial(multiaddr(args[0]))
      return `DIALED ${connection.remotePeer.toB58String()}`
    }
    case 'ping':
      return `PING ${await node.ping(peer())}`
    case 'identify':
      return `IDENTIFY ${await identifyQuery(node, peer())}`
    case 'protocols':
      return `PEERPROTOCOLS ${args[0]} ${list(node.peerStore.protoBook.get(peer()) || [])}`
    case 'certified':
      return `CERTIFIED ${args[0]} ${node.peerStore.addressBook.getRawEnvelope(peer()) ? 'yes' : 'no'}`
    case 'conns': {
      const all = node.connectionManager.connections.get(args[0]) || []
      return `CONNS ${all.length} ${all.map((c) => `${c.stat.direction}:${c.remoteAddr}`).join(',')}`
    }
    case 'handle':
      node.handle(args[0], ({ stream }) => pipe(stream, stream).catch(() => {}))
      return `HANDLED ${args[0]}`
    case 'echo':
      return `ECHO ${await echoRoundTrip(node, peer(), args[1], args.slice(2).join(' '))}`
    default:
      throw new Error(`unknown command ${command}`)
  }
}

async function main () {
  const argv = process.argv.slice(2)
  const keyType = argv.includes('--key') ? argv[argv.indexOf('--key') + 1] : 'Ed25519'
  const listen = ['/ip4/127.0.0.1/tcp/0']
  if (argv.includes('--ws')) listen.push('/ip4/127.0.0.1/tcp/0/ws')

  const node = await createNode({ keyType, listen, transports: [WS] })
  node.connectionManager.on('peer:connect', (c) => say(`CONNECT ${c.remotePeer.toB58String()}`))
  node.connectionManager.on('peer:disconnect', (c) => say(`DISCONNECT ${c.remotePeer.toB58String()}`))
  node.peerStore.on('change:protocols', ({ peerId: id, protocols }) => {
    say(`PROTOCOLS ${id.toB58String()} ${list(protocols)}`)
  })
  await serveCommands(node, run)
}

runPeer(main)
