// The byte stream over an established secio channel: each write goes out as
// length-prefixed frames of AES-CTR ciphertext plus HMAC, each read takes the
// plaintext of authentic frames. A bad or oversized frame closes the channel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/frame_buffer.hpp"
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
  // Plaintext of frames whose every byte the socket has delivered already.
  std::size_t readAvailable(std::span<std::uint8_t> buffer) override;
  Task<Status> write(ByteView data) override;
  Task<Status> closeWrite() override;
  void reset() override;

  // Bytes of received frames held now (0 once everything read was handed out).
  std::size_t heldReadBytes() const { return frame_.capacity() + reader_.allocatedBytes(); }

  // The first bytes the peer must send (its echo of our handshake nonce):
  // the first read takes and compares them before it hands anything out,
  // and breaks the channel if they differ. Writes need not wait for them.
  void expectFirst(Bytes expected) { expected_ = std::move(expected); }

 private:
  Status fail(Error error);
  // Reads the next frame into frame_, checks and decrypts it in place;
  // false when the peer ended the stream cleanly between frames.
  Task<Result<bool>> readFrame();
  // The same for a frame already whole in reader_, without waiting: false
  // when it is not there (or is broken: failure_ says so then).
  bool readFrameNow();
  void dropFrame();
  // readSome without the check of expected_.
  Task<Result<std::size_t>> readPlaintext(std::span<std::uint8_t> buffer);
  Task<Status> checkExpected();

  StreamPtr insecure_;
  // What the socket delivered beyond the frame being read: one read takes
  // several frames when they are there, and a frame's length and body need
  // no read each.
  BufferedReader reader_;
  FrameCipher outgoing_;
  FrameCipher incoming_;
  WriteGate writeGate_;
  // The last frame read, decrypted in place; bytes [offset, end) are not yet
  // handed out. Freed as soon as they are, so an idle channel holds nothing.
  FrameBuffer frame_;
  std::size_t frameOffset_ = 0;
  std::size_t frameEnd_ = 0;
  std::array<std::uint8_t, 4> lengthPrefix_{};
  std::optional<Error> failure_;  // set once the channel is broken
  Bytes expected_;                // what must come first; empty once it did
};

}  // namespace p2p::secio
