// The public-key work the protocol itself demands, timed on one core through
// the same p2p::secio and p2p::crypto calls the stack makes: the bound that
// handshake and gossip figures are stated against.
#pragma once

#include <time.h>

#include <optional>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/secio/ephemeral_key.hpp"
#include "p2p/secio/key_stretcher.hpp"

namespace mirl::bench {

// CPU time of the calling thread: what the nodes' CPU figures count too, and
// unmoved by other work waiting for the core.
inline double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds per secio handshake, both ends together: each end
// makes an ephemeral P-256 key and derives the shared secret, signs its
// exchange and verifies the peer's (Ed25519 identities), and stretches the
// secret into keys. Empty if an operation failed.
inline std::optional<double> handshakeKeyWorkSeconds(int rounds = 400) {
  auto a = p2p::PrivateKey::generateEd25519();
  auto b = p2p::PrivateKey::generateEd25519();
  if (!a || !b) return std::nullopt;
  // About the size of the signed proposal + proposal + point of a real exchange.
  const std::vector<std::uint8_t> signedBytes(420, 0x33);
  const double start = threadCpuSeconds();
  for (int i = 0; i < rounds; ++i) {
    auto ours = p2p::secio::EphemeralKey::generate(p2p::secio::Curve::P256);
    auto theirs = p2p::secio::EphemeralKey::generate(p2p::secio::Curve::P256);
    if (!ours || !theirs) return std::nullopt;
    auto secretA = ours->sharedSecret(theirs->publicPoint());
    auto secretB = theirs->sharedSecret(ours->publicPoint());
    auto signatureA = a->sign(signedBytes);
    auto signatureB = b->sign(signedBytes);
    if (!secretA || !secretB || !signatureA || !signatureB) return std::nullopt;
    if (!b->publicKey().verify(signedBytes, *signatureB) ||
        !a->publicKey().verify(signedBytes, *signatureA)) {
      return std::nullopt;
    }
    auto keysA =
        p2p::secio::stretchKeys(p2p::secio::Cipher::Aes256, p2p::secio::Hash::Sha256, *secretA);
    auto keysB =
        p2p::secio::stretchKeys(p2p::secio::Cipher::Aes256, p2p::secio::Hash::Sha256, *secretB);
    if (!keysA || !keysB) return std::nullopt;
  }
  return (threadCpuSeconds() - start) / rounds;
}

// CPU seconds per Ed25519 verification of a message about the size
// of a signed gossip message (`bytes`), through one checker whose context
// serves every check (as `openssl speed` measures, and as the stack checks
// an author's messages). Empty if a check failed.
inline std::optional<double> verificationSeconds(std::size_t bytes = 200, int rounds = 4000) {
  auto key = p2p::PrivateKey::generateEd25519();
  if (!key) return std::nullopt;
  const std::vector<std::uint8_t> message(bytes, 0x5c);
  auto signature = key->sign(message);
  if (!signature) return std::nullopt;
  p2p::SignatureChecker checker(key->publicKey());
  const double start = threadCpuSeconds();
  for (int i = 0; i < rounds; ++i) {
    if (!checker.verify(message, *signature)) return std::nullopt;
  }
  return (threadCpuSeconds() - start) / rounds;
}

}  // namespace mirl::bench
