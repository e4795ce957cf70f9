// One mplex stream. Writes go out in messages of at most 1 MiB; unread data
// is bounded by the session (see Config).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "p2p/mplex/mplex_frame.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/net/chunk_queue.hpp"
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
  void onRemoteClose();
  void onRemoteReset();
  void onSessionClosed(const std::string& reason);
  // Reset by us for a reason of our own (overflow, data after close).
  void resetWithError(const std::string& reason);
  void dropBuffer();
  void wake();
  bool isFinished() const { return resetDone_ || (localClosed_ && remoteClosed_); }

  std::shared_ptr<MplexSession> session_;
  std::uint64_t id_;
  bool initiator_;

  ChunkQueue received_;

  bool localClosed_ = false;
  bool remoteClosed_ = false;
  bool resetDone_ = false;
  bool sessionClosed_ = false;
  Error error_;  // what reads and writes return once reset or closed

  AsyncSignal readable_;
};

}  // namespace p2p::mplex
