// The secio handshake fed arbitrary bytes as everything the remote sends:
// it must end with an error (never crash, never wait forever), and the
// message decoders and point check must hold up on the same bytes.
// clang-format off
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
// clang-format on
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p2p/secio/algorithms.hpp"
#include "p2p/secio/ephemeral_key.hpp"
#include "p2p/secio/handshake.hpp"
#include "p2p/secio/messages.hpp"

namespace {

// Reads come from the fuzz input, writes vanish; the end of input is the end
// of the stream.
class ScriptedStream final : public p2p::Stream {
 public:
  explicit ScriptedStream(p2p::ByteView input) : input_(input) {}

  p2p::Task<p2p::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    if (reset_) co_return p2p::makeError("reset");
    // Small, uneven reads exercise the reassembly of frames.
    std::size_t n = std::min({buffer.size(), input_.size(), std::size_t{7} + input_.size() % 5});
    std::memcpy(buffer.data(), input_.data(), n);
    input_ = input_.subspan(n);
    co_return n;
  }
  p2p::Task<p2p::Status> write(p2p::ByteView) override {
    if (reset_) co_return p2p::makeError("reset");
    co_return p2p::Status{};
  }
  p2p::Task<p2p::Status> closeWrite() override { co_return p2p::Status{}; }
  void reset() override { reset_ = true; }

 private:
  p2p::ByteView input_;
  bool reset_ = false;
};

const p2p::PrivateKey& localKey() {
  static const p2p::PrivateKey key = [] {
    auto generated = p2p::PrivateKey::generateEd25519();
    if (!generated) std::abort();
    return *generated;
  }();
  return key;
}

p2p::Task<void> handshake(p2p::StreamPtr stream, bool& finished) {
  auto result = co_await p2p::secioHandshake(stream, localKey(), std::nullopt);
  // No one can sign for our random nonce without a key, so this cannot succeed.
  if (result.ok()) std::abort();
  finished = true;
}

void decodeMessages(p2p::ByteView input) {
  using namespace p2p::secio;
  if (auto propose = decodePropose(input); propose.ok()) {
    (void)selectSuite(1, propose->exchanges, propose->ciphers, propose->hashes);
    (void)selectSuite(-1, propose->exchanges, propose->ciphers, propose->hashes);
  }
  if (auto exchange = decodeExchange(input); exchange.ok()) {
    static const auto key = EphemeralKey::generate(Curve::P256);
    if (key.ok()) (void)key->sharedSecret(exchange->epubkey);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView input(data, size);
  decodeMessages(input);

  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(io, handshake(std::make_shared<ScriptedStream>(input), finished),
                        boost::asio::detached);
  io.run();
  if (!finished) std::abort();  // stuck on something other than the input
  return 0;
}
