/*
 * Performs the plaintext handshake and wraps it as a SecurityProtocol. The inner exchange() writes
 * our message, then reads and decodes the peer's and passes its ID, ours and the expected one to
 * checkRemoteIdentity.
 */
#include "p2p/plaintext/handshake.hpp"

#include "p2p/net/length_delimited.hpp"
#include "p2p/plaintext/exchange.hpp"

namespace p2p::plaintext {

namespace {

Task<Result<SecureConnection>> exchange(StreamPtr insecure, PrivateKey local,
                                        std::optional<PeerId> expectedRemote) {
  const Bytes ours = encodeExchange(local.publicKey());
  Status sent = co_await writeDelimited(*insecure, ours, kMaxExchangeBytes);
  if (!sent) co_return makeError(sent.error().kind, "plaintext: sending: " + sent.message());
  // Goes without a BufferedReader, because bytes buffered past the message would be lost to
  // whatever reads the stream next.
  auto body = co_await readOneDelimited(*insecure, kMaxExchangeBytes);
  if (!body) co_return makeError(body.error().kind, "plaintext: reading: " + body.message());
  auto theirs = decodeExchange(*body);
  if (!theirs) co_return theirs.error();
  Status checked =
      checkRemoteIdentity(theirs->peer, PeerId::fromPublicKey(local.publicKey()), expectedRemote);
  if (!checked) co_return makeError(checked.error().kind, "plaintext: " + checked.message());
  co_return SecureConnection{insecure, std::move(theirs->peer), std::move(theirs->key)};
}

}  // namespace

Task<Result<SecureConnection>> handshake(StreamPtr insecure, PrivateKey local,
                                         std::optional<PeerId> expectedRemote) {
  // insecure is copied while the other arguments are moved, as the reset below still needs it.
  auto result = co_await exchange(insecure, std::move(local), std::move(expectedRemote));
  // One reset here covers each early error return of exchange(), which therefore needs no clean-up
  // of its own.
  if (!result) insecure->reset();
  co_return result;
}

SecurityProtocol security() {
  return SecurityProtocol{std::string(kProtocolId), handshake};
}

}  // namespace p2p::plaintext
