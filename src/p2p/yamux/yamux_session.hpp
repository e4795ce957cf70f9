// A yamux session over one connection, either role: the initiator (dialer)
// numbers its streams odd, the responder even. One coroutine reads frames and
// never waits for the peer to read ours; a FrameWriter sends them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "p2p/muxer/frame_writer.hpp"
#include "p2p/muxer/muxed_connection.hpp"
#include "p2p/net/async_queue.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/frame_buffer.hpp"
#include "p2p/yamux/yamux_config.hpp"
#include "p2p/yamux/yamux_frame.hpp"
#include "p2p/yamux/yamux_stream.hpp"

namespace p2p::yamux {

class YamuxSession final : public MuxedConnection,
                           public std::enable_shared_from_this<YamuxSession> {
 public:
  // Starts reading and writing `connection`, which the session now owns.
  static std::shared_ptr<YamuxSession> start(const boost::asio::any_io_executor& executor,
                                             StreamPtr connection, MuxerRole role,
                                             Config config = {});

  Task<Result<StreamPtr>> openStream() override;
  Task<Result<StreamPtr>> acceptStream() override;
  void close() override;

  // Round trip of a yamux ping; fails on timeout or when the session ends.
  Task<Result<std::chrono::steady_clock::duration>> ping(std::chrono::milliseconds timeout);

  std::size_t streamCount() const { return streams_.size(); }
  // Received bytes held for reading: the frame reader's buffer and every
  // stream's unread data. 0 once a burst has been read and the session idles.
  std::size_t heldReadBytes() const;
  // The last measured round trip; zero until one was measured.
  std::chrono::steady_clock::duration roundTrip() const { return roundTrip_; }
  bool peerWentAway() const { return remoteGoAway_; }

  YamuxSession(const boost::asio::any_io_executor& executor, StreamPtr connection, MuxerRole role,
               Config config);

 private:
  friend class YamuxStream;

  Task<void> readLoop();
  // A data or window-update frame: its stream (created on SYN; null when the
  // frame is for no stream we keep, so its payload is to be dropped), its
  // flow control and acknowledgement, then its payload, then its FIN or RST.
  Result<std::shared_ptr<YamuxStream>> openStreamFrame(const FrameHeader& header);
  struct Payload {
    FrameBuffer pooled;  // a large payload, or
    Bytes small;         // a small one
    std::size_t size = 0;
    std::span<std::uint8_t> span() {
      return pooled ? std::span(pooled.data(), size) : std::span(small.data(), size);
    }
  };
  static Payload payloadBuffer(std::size_t length);
  void deliverPayload(YamuxStream& stream, Payload payload);
  void closeStreamFrame(YamuxStream& stream, const FrameHeader& header);
  // The whole frame without waiting, when its payload is buffered already;
  // nullopt (nothing done) when it is not.
  std::optional<Status> handleStreamFrameNow(const FrameHeader& header);
  Task<Status> handleStreamFrame(const FrameHeader& header);
  void handlePing(const FrameHeader& header);
  void handleGoAway(const FrameHeader& header);
  Task<Status> discardPayload(std::uint32_t length);

  bool sendControl(FrameType type, std::uint16_t flagBits, std::uint32_t streamId,
                   std::uint32_t length = 0);
  void forgetStream(YamuxStream& stream);
  // Lets the writer join larger writes once the peer grants a stream
  // `granted` bytes of room (a quarter of it, up to maxGrownBatchBytes).
  void growWriteBatch(std::uint32_t granted);
  // The window a stream gives the peer with its next update: `current`, or
  // twice that when the previous update (at `epoch`, moved to now) is less
  // than a few round trips old. Starts a round-trip probe when none is known.
  std::uint32_t nextReceiveWindow(std::uint32_t current,
                                  std::chrono::steady_clock::time_point& epoch);
  // Ends the session; `goAway` is sent first unless the connection is gone.
  void terminate(const std::string& reason, const GoAwayCode* goAway,
                 ErrorKind kind = ErrorKind::kOther);
  void onWriteFailure(const std::string& reason);

  boost::asio::any_io_executor executor_;
  StreamPtr connection_;
  MuxerRole role_;
  Config config_;
  BufferedReader reader_;
  std::shared_ptr<FrameWriter> writer_;

  std::unordered_map<std::uint32_t, std::shared_ptr<YamuxStream>> streams_;
  AsyncQueue<std::shared_ptr<YamuxStream>> backlog_;
  std::uint32_t nextStreamId_;
  std::size_t unacknowledged_ = 0;
  AsyncSignal acknowledged_;

  std::uint32_t nextPingId_ = 0;
  std::map<std::uint32_t, bool> pendingPings_;  // ping value -> answered
  AsyncSignal pingAnswered_;
  struct RttProbe {
    std::uint32_t value;
    std::chrono::steady_clock::time_point sent;
  };
  std::optional<RttProbe> rttProbe_;
  std::chrono::steady_clock::duration roundTrip_{};
  std::chrono::steady_clock::time_point roundTripMeasured_;

  bool remoteGoAway_ = false;
};

// yamux as negotiation offers it: "/yamux/1.0.0".
Muxer muxer(Config config = {});

}  // namespace p2p::yamux
