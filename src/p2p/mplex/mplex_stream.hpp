// One mplex stream. Writes go out in messages of at most 1 MiB; unread data
// is bounded by the session (see Config).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "p2p/mplex/mplex_frame.hpp"
#include "p2p/muxer/muxed_stream.hpp"

namespace p2p::mplex {

class MplexSession;

class MplexStream final : public muxer::MuxedStream {
 public:
  MplexStream(std::shared_ptr<MplexSession> session, std::uint64_t id, bool initiator);

  Task<Status> write(ByteView data) override;
  void reset() override;

  std::uint64_t id() const { return id_; }
  // True for streams this side opened.
  bool isInitiator() const { return initiator_; }

 private:
  friend class MplexSession;

  void onRead(std::size_t bytes) override { released(bytes); }
  bool sendFin() override;
  void forget() override;

  Flag ownFlag(Flag initiatorFlag) const;
  void onData(Bytes payload);
  void onRemoteReset();
  void onSessionClosed(const std::string& reason) { core_.onSessionClosed(reason); }
  // Reset by us for a reason of our own (overflow, data after close).
  void resetWithError(const std::string& reason);
  // `bytes` left the session's read buffers.
  void released(std::size_t bytes);

  std::shared_ptr<MplexSession> session_;
  std::uint64_t id_;
  bool initiator_;
};

}  // namespace p2p::mplex
