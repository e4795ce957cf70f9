// One mplex stream. Writes go out in messages of at most 1 MiB; unread data
// is bounded by the session (see Config).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "p2p/mplex/mplex_frame.hpp"
#include "p2p/muxer/stream_core.hpp"
#include "p2p/net/stream.hpp"

namespace p2p::mplex {

class MplexSession;

class MplexStream final : public Stream, public std::enable_shared_from_this<MplexStream> {
 public:
  MplexStream(std::shared_ptr<MplexSession> session, std::uint64_t id, bool initiator);

  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override;
  Task<Status> write(ByteView data) override;
  Task<Status> closeWrite() override;
  void reset() override;

  std::uint64_t id() const { return id_; }
  // True for streams this side opened.
  bool isInitiator() const { return initiator_; }

 private:
  friend class MplexSession;

  Flag ownFlag(Flag initiatorFlag) const;
  void onData(Bytes payload);
  void onRemoteClose() { core_.onRemoteClose(); }
  void onRemoteReset();
  void onSessionClosed(const std::string& reason) { core_.onSessionClosed(reason); }
  // Reset by us for a reason of our own (overflow, data after close).
  void resetWithError(const std::string& reason);
  // `bytes` left the session's read buffers.
  void released(std::size_t bytes);

  std::shared_ptr<MplexSession> session_;
  std::uint64_t id_;
  bool initiator_;
  muxer::StreamCore core_;
};

}  // namespace p2p::mplex
