// An AutoNAT v1 server of the later js-libp2p line: TCP, "/plaintext/2.0.0",
// yamux, identify and the "/libp2p/autonat/1.0.0" service.
//
//   node --import ./polyfill.mjs autonat_server.mjs <listen-ip>
//       lines "ID <peer>", "LISTEN <multiaddr>", "READY"; then one line per
//       connection event: "CONNECTED <peer> <remote-multiaddr>",
//       "DISCONNECTED <peer>"
// Any failure prints "ERROR <text>". Ends when its stdin ends.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { plaintext } from '@libp2p/plaintext'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { autoNAT } from '@libp2p/autonat'

process.on('uncaughtException', (err) => {
  console.log(`ERROR ${err && err.message}`)
  process.exit(1)
})
process.on('unhandledRejection', (err) => {
  console.log(`ERROR ${err && err.message}`)
  process.exit(1)
})

const listenIp = process.argv[2] ?? '127.0.0.1'

const node = await createLibp2p({
  addresses: { listen: [`/ip4/${listenIp}/tcp/0`] },
  transports: [tcp()],
  connectionEncrypters: [plaintext()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    autoNAT: autoNAT()
  }
})

node.addEventListener('connection:open', (event) => {
  console.log(`CONNECTED ${event.detail.remotePeer} ${event.detail.remoteAddr}`)
})
node.addEventListener('connection:close', (event) => {
  console.log(`DISCONNECTED ${event.detail.remotePeer} ${event.detail.remoteAddr}`)
})

console.log(`ID ${node.peerId}`)
// A listen address on a public IP counts as ours only once verified, so
// getMultiaddrs() may not list it yet: print what the transport listens on.
for (const address of node.components.transportManager.getAddrs()) {
  console.log(`LISTEN ${address}/p2p/${node.peerId}`)
}
console.log('READY')

// The test holds our stdin open; when it ends (the test is gone), so do we.
const stop = async () => {
  await node.stop().catch(() => {})
  process.exit(0)
}
process.stdin.on('end', stop)
process.stdin.on('error', stop)
process.stdin.resume()
