'use strict'
// Signed peer records with the record code of libp2p 0.29.4.
//   keygen <RSA|Ed25519|secp256k1>            "KEY <private key record hex> <peer id>"
//   seal <private key hex> <seq> [multiaddr...] "ENVELOPE <hex>"
//   open <envelope hex>                       "ACCEPTED <peer id> <seq> <type hex> <addr,addr>"
//                                              or "REJECTED <reason>"
// `open` takes what identify takes: a valid signature in the peer record
// domain, a record that decodes, the signer's peer ID and some addresses.

process.on('unhandledRejection', (err) => console.log('ERROR ' + (err && err.message)))

const crypto = require('libp2p-crypto')
const PeerId = require('peer-id')
const multiaddr = require('multiaddr')
const Envelope = require('libp2p/src/record/envelope')
const PeerRecord = require('libp2p/src/record/peer-record')

const hex = (bytes) => Buffer.from(bytes).toString('hex')
const fromHex = (text) => Uint8Array.from(Buffer.from(text, 'hex'))

async function main (command, args) {
  if (command === 'keygen') {
    const key = await crypto.keys.generateKeyPair(args[0], 2048)
    const id = await PeerId.createFromPrivKey(crypto.keys.marshalPrivateKey(key))
    console.log(`KEY ${hex(crypto.keys.marshalPrivateKey(key))} ${id.toB58String()}`)
  } else if (command === 'seal') {
    const peerId = await PeerId.createFromPrivKey(fromHex(args[0]))
    const record = new PeerRecord({
      peerId,
      seqNumber: Number(args[1]),
      multiaddrs: args.slice(2).map((text) => multiaddr(text))
    })
    const envelope = await Envelope.seal(record, peerId)
    console.log(`ENVELOPE ${hex(envelope.marshal())}`)
  } else if (command === 'open') {
    let envelope, record
    try {
      envelope = await Envelope.openAndCertify(fromHex(args[0]), PeerRecord.DOMAIN)
      record = PeerRecord.createFromProtobuf(envelope.payload)
    } catch (err) {
      console.log(`REJECTED ${err.message}`)
      return
    }
    if (!record.peerId.equals(envelope.peerId)) {
      console.log('REJECTED signing key does not match the record peer ID')
    } else if (!record.multiaddrs.length) {
      console.log('REJECTED no addresses')
    } else {
      const addrs = record.multiaddrs.map((m) => m.toString()).join(',')
      console.log(`ACCEPTED ${record.peerId.toB58String()} ${record.seqNumber} ${hex(envelope.payloadType)} ${addrs}`)
    }
  } else {
    console.log(`ERROR unknown command ${command}`)
  }
}

main(process.argv[2], process.argv.slice(3)).catch((err) => console.log('ERROR ' + err.message))
