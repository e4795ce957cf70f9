// The secio frame cipher against the bare OpenSSL calls it is made of:
// how much of the single-core limit our framing keeps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto_limit.hpp"
#include "p2p/secio/frame_cipher.hpp"
#include "p2p/secio/key_stretcher.hpp"

namespace mirl::bench {
namespace {

using p2p::secio::Cipher;
using p2p::secio::FrameCipher;
using p2p::secio::Hash;

// Two ends of one direction, keyed as a handshake would key them.
struct CipherPair {
  FrameCipher sender;
  FrameCipher receiver;
};

// Returns nullopt if stretching the keys or creating either cipher fails, so callers must check
// before they use the pair. The secret is a constant, so each call starts from the same input.
std::optional<CipherPair> makePair() {
  const p2p::Bytes secret(32, 0x17);
  auto keys = p2p::secio::stretchKeys(Cipher::Aes256, Hash::Sha256, secret);
  if (!keys) return std::nullopt;
  // Both ciphers take keys->first because they are the two ends of one direction; with
  // keys->second on one side, the receiver could not open what the sender seals.
  auto sender = FrameCipher::create(Cipher::Aes256, Hash::Sha256, keys->first);
  auto receiver = FrameCipher::create(Cipher::Aes256, Hash::Sha256, keys->first);
  if (!sender || !receiver) return std::nullopt;
  return CipherPair{std::move(*sender), std::move(*receiver)};
}

void BM_OpensslAesCtrHmac(benchmark::State& state) {
  SecioLikeSealer sealer;
  const std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x42);
  // Declared outside the loop so that its storage can be reused from one iteration to the next.
  std::vector<std::uint8_t> sealed;
  for (auto _ : state) {
    if (!sealer.seal(plain, sealed)) state.SkipWithError("OpenSSL refused");
    benchmark::DoNotOptimize(sealed.data());
  }
  // Counts plaintext bytes only: 1,000 iterations at 4 << 10 give 4,096,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpensslAesCtrHmac)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_FrameCipherSeal(benchmark::State& state) {
  auto pair = makePair();
  if (!pair) return state.SkipWithError("no cipher");
  const p2p::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    auto sealed = pair->sender.seal(plain);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The same three sizes as the OpenSSL baseline, so the two rates can be compared size by size.
BENCHMARK(BM_FrameCipherSeal)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_FrameCipherSealOpen(benchmark::State& state) {
  auto pair = makePair();
  if (!pair) return state.SkipWithError("no cipher");
  const p2p::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    auto sealed = pair->sender.seal(plain);
    // A failed seal passes its error on as the result of opening, so the one check below covers
    // both steps.
    auto opened = sealed ? pair->receiver.open(*sealed) : p2p::Result<p2p::Bytes>(sealed.error());
    if (!opened || opened->size() != plain.size()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  // Each plaintext byte counts once although it is both sealed and opened, so this is a round-trip
  // rate, not comparable directly with the seal-only one.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameCipherSealOpen)->Arg(64 << 10);

}  // namespace
}  // namespace mirl::bench
