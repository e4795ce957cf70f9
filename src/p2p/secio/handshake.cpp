/*
 * Agrees on keys over a plain stream: the two ends swap proposals, pick algorithms, swap signed
 * ephemeral keys, derive one cipher per direction and wrap the stream. Both ends run the same
 * steps and send before they read, so neither needs a fixed role; the order computed from the two
 * proposals decides who sends with which key. The encoded proposals are kept throughout because
 * both signatures cover them. An error at any step ends the run, and secioHandshake then resets
 * the stream.
 */
#include "p2p/secio/handshake.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <string>

#include "p2p/secio/algorithms.hpp"
#include "p2p/secio/ephemeral_key.hpp"
#include "p2p/secio/frame_cipher.hpp"
#include "p2p/secio/key_stretcher.hpp"
#include "p2p/secio/length_prefix.hpp"
#include "p2p/secio/messages.hpp"
#include "p2p/secio/secure_stream.hpp"

namespace p2p {

namespace {

using namespace secio;

Bytes concat(ByteView a, ByteView b, ByteView c = {}) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// A clean end of stream arrives from the framing code as an empty optional rather than an error.
// During the handshake a message is still due, so it becomes an error here.
Task<Result<Bytes>> readHandshakeMessage(Stream& stream) {
  auto message = co_await readLengthPrefixed(stream, kMaxHandshakeMessageSize);
  if (!message) co_return message.error();
  if (!*message) co_return makeError("secio: connection closed during the handshake");
  co_return std::move(**message);
}

// What the remote proposal settles for the later steps. remoteBytes holds the message as received,
// since encoding the parsed fields again need not reproduce the bytes that the peer signed.
struct Negotiated {
  Propose remote;
  Bytes remoteBytes;
  PublicKey remoteKey;
  PeerId remotePeer;
  int order = 0;
  Suite suite;
};

Result<Negotiated> checkProposal(Bytes remoteBytes, const Propose& local, const PrivateKey& key,
                                 const std::optional<PeerId>& expectedRemote) {
  auto remote = decodePropose(remoteBytes);
  if (!remote) return remote.error();
  if (remote->rand.size() != kNonceSize) {
    return makeError("secio: remote nonce has " + std::to_string(remote->rand.size()) +
                     " bytes, not " + std::to_string(kNonceSize));
  }
  auto remoteKey = PublicKey::unmarshal(remote->pubkey);
  if (!remoteKey) return makeError("secio: bad remote public key: " + remoteKey.message());
  PeerId remotePeer = PeerId::fromPublicKey(*remoteKey);
  // The identity is only claimed at this point: the ID is computed from the key in the proposal.
  // runHandshake later verifies a signature with that same key, which proves the peer holds its
  // private half.
  if (expectedRemote && *expectedRemote != remotePeer) {
    return makeError("secio: dialed to the wrong peer: expected " + expectedRemote->toBase58() +
                     ", got " + remotePeer.toBase58());
  }
  auto order = preferenceOrder(local.pubkey, local.rand, remote->pubkey, remote->rand);
  if (!order) return order.error();
  // Another node with our identity, or our own connection looped back.
  if (*remoteKey == key.publicKey()) return makeError("secio: dialed to self (remote has our key)");
  auto suite = selectSuite(*order, remote->exchanges, remote->ciphers, remote->hashes);
  if (!suite) return suite.error();
  return Negotiated{std::move(*remote),
                    std::move(remoteBytes),
                    std::move(*remoteKey),
                    std::move(remotePeer),
                    *order,
                    *suite};
}

// Both directions' cipher state; ours is k1 when our preferences won.
Result<std::pair<FrameCipher, FrameCipher>> makeCiphers(const Negotiated& negotiated,
                                                        ByteView secret) {
  auto keys = stretchKeys(negotiated.suite.cipher, negotiated.suite.hash, secret);
  if (!keys) return keys.error();
  // The ends must see opposite signs of order, so that one's outgoing key is the other's incoming
  // key. With order 1 we send with first and receive with second, while the peer, at -1, sends
  // with second and receives with first.
  const StretchedKey& localKey = negotiated.order > 0 ? keys->first : keys->second;
  const StretchedKey& remoteKey = negotiated.order > 0 ? keys->second : keys->first;
  auto outgoing = FrameCipher::create(negotiated.suite.cipher, negotiated.suite.hash, localKey);
  if (!outgoing) return outgoing.error();
  auto incoming = FrameCipher::create(negotiated.suite.cipher, negotiated.suite.hash, remoteKey);
  if (!incoming) return incoming.error();
  return std::pair{std::move(*outgoing), std::move(*incoming)};
}

Task<Result<SecureConnection>> runHandshake(StreamPtr insecure, const PrivateKey& key,
                                            const std::optional<PeerId>& expectedRemote) {
  // 1. Proposals: nonce, identity and the algorithms we take.
  Propose local;
  // This nonce is used three times: in the preference order, in both signatures as part of the
  // proposal, and as the echo expected back in step 4.
  local.rand.resize(kNonceSize);
  if (RAND_bytes(local.rand.data(), static_cast<int>(local.rand.size())) != 1) {
    co_return makeError("secio: no random bytes for the nonce");
  }
  local.pubkey = key.publicKey().marshal();
  local.exchanges = kExchanges;
  local.ciphers = kCiphers;
  local.hashes = kHashes;
  // Encoded once and kept, so that the bytes signed below are the ones that went on the wire.
  const Bytes localBytes = encodePropose(local);
  {
    Bytes wire = withLengthPrefix(localBytes);
    auto sent = co_await insecure->write(wire);
    if (!sent) co_return sent.error();
  }
  auto remoteBytes = co_await readHandshakeMessage(*insecure);
  if (!remoteBytes) co_return remoteBytes.error();
  auto negotiated = checkProposal(std::move(*remoteBytes), local, key, expectedRemote);
  if (!negotiated) co_return negotiated.error();

  // 2. Signed ephemeral keys.
  auto ephemeral = EphemeralKey::generate(negotiated->suite.curve);
  if (!ephemeral) co_return ephemeral.error();
  // The signer's proposal comes first, then the other side's, then the signer's ephemeral point.
  // Changing this sequence breaks verification at the peer.
  auto signature = key.sign(concat(localBytes, negotiated->remoteBytes, ephemeral->publicPoint()));
  if (!signature)
    co_return makeError("secio: cannot sign the key exchange: " + signature.message());
  {
    Bytes wire = withLengthPrefix(encodeExchange({ephemeral->publicPoint(), *signature}));
    auto sent = co_await insecure->write(wire);
    if (!sent) co_return sent.error();
  }
  auto exchangeBytes = co_await readHandshakeMessage(*insecure);
  if (!exchangeBytes) co_return exchangeBytes.error();
  auto exchange = decodeExchange(*exchangeBytes);
  if (!exchange) co_return exchange.error();
  // Same layout as our own signature but seen from the peer, so its proposal leads. Because both
  // proposals are covered, a signature made for other nonces or for an altered algorithm list does
  // not verify.
  if (!negotiated->remoteKey.verify(concat(negotiated->remoteBytes, localBytes, exchange->epubkey),
                                    exchange->signature)) {
    co_return makeError("secio: bad signature on the remote key exchange");
  }

  // 3. Shared secret, keys, and the secured stream.
  auto secret = ephemeral->sharedSecret(exchange->epubkey);
  if (!secret) co_return secret.error();
  auto ciphers = makeCiphers(*negotiated, *secret);
  // Runs before the error check so that the secret is wiped whether or not the ciphers could be
  // made.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!ciphers) co_return ciphers.error();
  auto secure = std::make_shared<SecureStream>(insecure, std::move(ciphers->first),
                                               std::move(ciphers->second));

  // 4. Each side proves it holds the keys by sending back the other's nonce.
  // The peer's echo is checked by the first read, so that our first bytes
  // can follow ours at once instead of a round trip later: its signature
  // already showed that only the peer can read them.
  auto sent = co_await secure->write(negotiated->remote.rand);
  if (!sent) co_return sent.error();
  // From here on the first read consumes and compares the echoed nonce before it delivers data.
  // local.rand is moved away, so nothing after this may use it.
  secure->expectFirst(std::move(local.rand));
  co_return SecureConnection{std::move(secure), std::move(negotiated->remotePeer),
                             std::move(negotiated->remoteKey)};
}

}  // namespace

Task<Result<SecureConnection>> secioHandshake(StreamPtr insecure, PrivateKey local,
                                              std::optional<PeerId> expectedRemote) {
  // key and expectedRemote are passed by reference into a coroutine that suspends. They stay valid
  // because they are parameters of this coroutine, which waits for it to finish.
  auto result = co_await runHandshake(insecure, local, expectedRemote);
  if (!result) insecure->reset();
  co_return result;
}

SecurityProtocol secio::security() {
  return SecurityProtocol{std::string(kProtocolId), secioHandshake};
}

}  // namespace p2p
