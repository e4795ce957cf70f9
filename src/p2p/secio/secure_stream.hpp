// The byte stream over an established secio channel: each write goes out as
// length-prefixed frames of AES-CTR ciphertext plus HMAC, each read takes the
// plaintext of authentic frames. A bad or oversized frame closes the channel.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "p2p/net/stream.hpp"
#include "p2p/secio/frame_cipher.hpp"
#include "p2p/secio/write_gate.hpp"

namespace p2p::secio {

// Plaintext per outgoing frame: well below the 8 MiB that peers accept, and
// small enough that a receiver buffers little.
inline constexpr std::size_t kMaxPlaintextPerFrame = 1024 * 1024;

class SecureStream final : public Stream {
 public:
  // outgoing encrypts what we send, incoming decrypts what the peer sends.
  SecureStream(StreamPtr insecure, FrameCipher outgoing, FrameCipher incoming);
  ~SecureStream() override;

  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override;
  Task<Status> write(ByteView data) override;
  Task<Status> closeWrite() override;
  void reset() override;

 private:
  Status fail(std::string message);

  StreamPtr insecure_;
  FrameCipher outgoing_;
  FrameCipher incoming_;
  WriteGate writeGate_;
  Bytes plaintext_;  // of the last frame read, not yet handed out
  std::size_t plaintextOffset_ = 0;
  std::optional<std::string> failure_;  // set once the channel is broken
};

}  // namespace p2p::secio
