// One yamux stream. Reading buffers at most the receive window (the peer may
// send no more than that); writing waits for send window from the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/muxer/muxed_stream.hpp"
#include "p2p/net/async_signal.hpp"

namespace p2p::yamux {

class YamuxSession;

class YamuxStream final : public muxer::MuxedStream {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, std::uint32_t id, bool outbound);

  Task<Status> write(ByteView data) override;
  // One data frame, when the window and the session's queue have room.
  bool writeNow(ByteView data) override;
  void reset() override;

  std::uint32_t id() const { return id_; }
  bool isOutbound() const { return outbound_; }
  // The receive window this stream grants the peer now (256 KiB at first).
  std::uint32_t receiveWindow() const { return windowSize_; }

 private:
  friend class YamuxSession;

  // Gives window back once half of it was read.
  void onRead(std::size_t bytes) override;
  bool sendFin() override;
  void forget() override;

  // Called by the session's frame reader.
  void onData(Bytes payload);
  void onData(FrameBuffer payload, std::size_t size);
  void onWindowUpdate(std::uint32_t delta);
  void onRemoteReset();
  void onSessionClosed(const std::string& reason);

  std::shared_ptr<YamuxSession> session_;
  std::uint32_t id_;
  bool outbound_;

  std::uint32_t recvWindow_;       // what the peer may still send
  std::uint32_t unannounced_ = 0;  // consumed bytes not yet given back as window
  std::uint32_t windowSize_;       // the window as granted: recvWindow_ + buffered + unannounced
  std::chrono::steady_clock::time_point windowEpoch_;  // of the last window update

  std::uint32_t sendWindow_;
  bool awaitingAck_ = false;  // outbound, SYN sent, no ACK yet
  bool ackSent_ = false;      // inbound: ACK goes out on accept

  AsyncSignal writable_;
};

}  // namespace p2p::yamux
