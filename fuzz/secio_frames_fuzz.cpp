// The secured stream reading arbitrary wire bytes. The input is cut into
// pieces: some are sealed with the right keys (authentic frames), others go
// out raw (forged frames, bad lengths). Reading must end cleanly or with an
// error, hand out exactly the plaintext of authentic frames before the first
// bad one, and never crash.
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

#include "p2p/secio/frame_cipher.hpp"
#include "p2p/secio/key_stretcher.hpp"
#include "p2p/secio/length_prefix.hpp"
#include "p2p/secio/secure_stream.hpp"

namespace {

using namespace p2p::secio;

class ScriptedStream final : public p2p::Stream {
 public:
  explicit ScriptedStream(p2p::Bytes input) : input_(std::move(input)) {}

  p2p::Task<p2p::Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    if (reset_) co_return p2p::makeError("reset");
    std::size_t n = std::min({buffer.size(), input_.size() - offset_, std::size_t{4096}});
    std::memcpy(buffer.data(), input_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  p2p::Task<p2p::Status> write(p2p::ByteView) override { co_return p2p::Status{}; }
  p2p::Task<p2p::Status> closeWrite() override { co_return p2p::Status{}; }
  void reset() override { reset_ = true; }

 private:
  p2p::Bytes input_;
  std::size_t offset_ = 0;
  bool reset_ = false;
};

FrameCipher makeCipher(const StretchedKey& key) {
  auto cipher = FrameCipher::create(Cipher::Aes128, Hash::Sha256, key);
  if (!cipher) std::abort();
  return std::move(cipher).value();
}

p2p::Task<void> readAll(p2p::Stream& stream, p2p::Bytes& out, bool& finished) {
  std::uint8_t buffer[1000];
  while (true) {
    auto n = co_await stream.readSome(buffer);
    if (!n || *n == 0) break;
    out.insert(out.end(), buffer, buffer + *n);
  }
  finished = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto keys = stretchKeys(Cipher::Aes128, Hash::Sha256, p2p::Bytes(32, 0x5a));
  if (!keys) std::abort();
  FrameCipher sealer = makeCipher(keys->first);

  // Piece header byte: low 7 bits = length, top bit = sealed or raw.
  p2p::Bytes wire;
  p2p::Bytes authentic;  // plaintext up to the first raw piece
  bool allSealed = true;
  for (std::size_t at = 0; at < size;) {
    const bool sealed = (data[at] & 0x80) != 0;
    const std::size_t length = std::min<std::size_t>(data[at] & 0x7f, size - at - 1);
    p2p::ByteView piece(data + at + 1, length);
    at += 1 + length;
    if (sealed) {
      auto frame = sealer.seal(piece);
      if (!frame) std::abort();
      p2p::Bytes framed = withLengthPrefix(*frame);
      wire.insert(wire.end(), framed.begin(), framed.end());
      if (allSealed) authentic.insert(authentic.end(), piece.begin(), piece.end());
    } else {
      wire.insert(wire.end(), piece.begin(), piece.end());
      allSealed = allSealed && piece.empty();
    }
  }

  boost::asio::io_context io;
  auto stream = std::make_shared<SecureStream>(std::make_shared<ScriptedStream>(std::move(wire)),
                                               makeCipher(keys->second), makeCipher(keys->first));
  p2p::Bytes received;
  bool finished = false;
  boost::asio::co_spawn(io, readAll(*stream, received, finished), boost::asio::detached);
  io.run();
  if (!finished) std::abort();
  // Everything authentic before the first raw bytes arrives intact.
  if (received.size() < authentic.size() ||
      !std::equal(authentic.begin(), authentic.end(), received.begin())) {
    std::abort();
  }
  return 0;
}
