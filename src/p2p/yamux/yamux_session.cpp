/*
 * Runs a yamux session over one connection: a single read loop decodes each header and passes the
 * frame to its stream, the ping bookkeeping or the go-away handling, while outgoing control frames
 * go through writer_. Streams we open and streams the peer opens share streams_, keyed by ID; the
 * peer's also wait in backlog_ until acceptStream takes them. A session must be created by start,
 * because the constructor leaves writer_ unset and no loop running. Close, protocol errors and
 * connection failures all end in terminate, which takes effect once and wakes everyone who waits.
 * Nothing here locks, so calls must not run in parallel.
 */
#include "p2p/yamux/yamux_session.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>

namespace p2p::yamux {

namespace asio = boost::asio;

namespace {

// The normal code does not reach this from handleGoAway, which returns earlier for it, so the
// default covers codes outside the enum.
const char* goAwayText(std::uint32_t code) {
  switch (code) {
    case static_cast<std::uint32_t>(GoAwayCode::kProtocolError):
      return "peer reported a protocol error";
    case static_cast<std::uint32_t>(GoAwayCode::kInternalError):
      return "peer reported an internal error";
    default:
      return "peer went away with an unknown code";
  }
}

}  // namespace

// The initiator uses IDs 1, 3, 5 and the responder 2, 4, 6, so both ends can open streams at once
// without a clash. The reader takes *connection_ because the parameter has been moved from by
// then.
YamuxSession::YamuxSession(const asio::any_io_executor& executor, StreamPtr connection,
                           MuxerRole role, Config config)
    : executor_(executor),
      connection_(std::move(connection)),
      role_(role),
      config_(config),
      reader_(*connection_),
      backlog_(executor, config.acceptBacklog),
      nextStreamId_(role == MuxerRole::kInitiator ? 1 : 2),
      acknowledged_(executor),
      pingAnswered_(executor) {
  // A limit of 0 would allow no payload at all in a data frame.
  if (config_.maxFramePayload == 0) config_.maxFramePayload = 1;
}

std::shared_ptr<YamuxSession> YamuxSession::start(const asio::any_io_executor& executor,
                                                  StreamPtr connection, MuxerRole role,
                                                  Config config) {
  auto session = std::make_shared<YamuxSession>(executor, std::move(connection), role, config);
  // The session owns the writer, so a strong reference in the writer's callback would form a cycle
  // that keeps both alive.
  std::weak_ptr<YamuxSession> weak = session;
  session->writer_ = FrameWriter::start(executor, session->connection_, config.writeLimits,
                                        [weak](const std::string& reason) {
                                          if (auto alive = weak.lock()) {
                                            alive->onWriteFailure(reason);
                                          }
                                        });
  // The callable keeps the session alive until the loop has started and taken
  // its own reference; the loop may start after the caller dropped it.
  asio::co_spawn(
      executor, [session] { return session->readLoop(); }, asio::detached);
  return session;
}

Task<Result<StreamPtr>> YamuxSession::openStream() {
  auto self = shared_from_this();
  // Tested again after each wake-up: notifyAll wakes all waiting openers, and another may have
  // taken the free place. Closing and a go-away from the peer also notify, so a waiter never
  // outstays them.
  while (!isClosed() && !remoteGoAway_ && unacknowledged_ >= config_.maxUnacknowledged) {
    co_await acknowledged_.wait();
  }
  if (isClosed()) co_return closedError();
  if (remoteGoAway_)
    co_return makeError(ErrorKind::kClosed, "peer takes no more streams (go away)");
  if (streams_.size() >= config_.maxStreams)
    co_return makeError(ErrorKind::kLimit, "too many streams");
  // Keeps the += 2 below from wrapping. An initiator's last ID is 4294967293; the next would be
  // 4294967295, which is above the limit of maximum minus 2 and is refused.
  if (nextStreamId_ > std::numeric_limits<std::uint32_t>::max() - 2) {
    co_return makeError(ErrorKind::kLimit, "stream IDs exhausted");
  }
  // There is no co_await between the checks above and the insertion, so two concurrent openers
  // cannot both take the last place.
  const std::uint32_t id = nextStreamId_;
  nextStreamId_ += 2;
  auto stream = std::make_shared<YamuxStream>(self, id, true);
  // The flag and the counter move together: whoever clears awaitingAck_ also decrements
  // unacknowledged_, so a stream is counted down once, whether by an ACK or by being forgotten.
  stream->awaitingAck_ = true;
  ++unacknowledged_;
  streams_.emplace(id, stream);
  // SYN travels alone in a window update: some peers drop data sent with it.
  if (!sendControl(FrameType::kWindowUpdate, flags::kSyn, id)) {
    co_return makeError(ErrorKind::kClosed, "connection closed");
  }
  co_return StreamPtr(stream);
}

Task<Result<StreamPtr>> YamuxSession::acceptStream() {
  auto self = shared_from_this();
  auto next = co_await muxer::nextLiveStream(backlog_);
  if (!next) co_return closedError();
  auto stream = std::move(*next);
  // The ACK waits until the stream is accepted, so streams still in the backlog keep counting
  // against the peer's own limit of unacknowledged streams. A stream that failed meanwhile gets
  // none.
  if (!stream->ackSent_ && !stream->core_.failed()) {
    stream->ackSent_ = true;
    sendControl(FrameType::kWindowUpdate, flags::kAck, stream->id_);
  }
  co_return StreamPtr(stream);
}

void YamuxSession::close() {
  const GoAwayCode normal = GoAwayCode::kNormal;
  terminate("", &normal, ErrorKind::kClosed);
}

Task<Result<std::chrono::steady_clock::duration>> YamuxSession::ping(
    std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  if (isClosed()) co_return closedError();
  const std::uint32_t value = nextPingId_++;
  pendingPings_[value] = false;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timeout;
  sendControl(FrameType::kPing, flags::kSyn, 0, value);
  // pingAnswered_ is shared by all pings, so a wake-up may belong to another one; only this ping's
  // own entry counts.
  while (!isClosed() && !pendingPings_[value]) {
    const bool woken = co_await pingAnswered_.waitUntil(deadline);
    if (!woken) break;
  }
  // Read from the map and not from the wait's result, so an answer recorded just as the deadline
  // passed still counts.
  const bool answered = pendingPings_[value];
  pendingPings_.erase(value);
  if (answered) {
    roundTrip_ = std::chrono::steady_clock::now() - started;
    roundTripMeasured_ = std::chrono::steady_clock::now();
    co_return roundTrip_;
  }
  if (isClosed()) co_return closedError();
  co_return makeError(ErrorKind::kTimeout, "ping timed out");
}

Task<void> YamuxSession::readLoop() {
  auto self = shared_from_this();
  while (!isClosed()) {
    // Frames whose bytes are here already are handled without suspending.
    std::array<std::uint8_t, kHeaderSize> raw{};
    if (!reader_.readExactNow(raw)) {
      // Waiting for the first byte separately tells an end between frames from one that cuts a
      // header short, which readExact reports below.
      auto more = co_await reader_.hasMore();
      if (isClosed()) break;
      if (auto ended = endBeforeFrame(more)) {
        terminate(ended->message, nullptr, ended->kind);
        break;
      }
      auto got = co_await reader_.readExact(raw);
      // The session may have been terminated while this was suspended; its reason is then already
      // set.
      if (isClosed()) break;
      if (!got) {
        terminate("connection failed: " + got.message(), nullptr);
        break;
      }
    }
    auto header = decodeHeader(raw);
    if (!header) {
      // Without a valid header the start of the next frame is unknown, so the session cannot go
      // on.
      const GoAwayCode code = GoAwayCode::kProtocolError;
      terminate(header.message(), &code);
      break;
    }
    Status handled;
    switch (header->type) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        if (auto now = handleStreamFrameNow(*header)) {
          handled = std::move(*now);
        } else {
          handled = co_await handleStreamFrame(*header);
        }
        break;
      case FrameType::kPing:
        handlePing(*header);
        break;
      case FrameType::kGoAway:
        handleGoAway(*header);
        break;
    }
    // Only trouble that breaks the whole session arrives here. Refused streams, frames for unknown
    // streams and data after FIN return success.
    if (!handled && !isClosed()) {
      const GoAwayCode code = GoAwayCode::kProtocolError;
      terminate(handled.message(), &code);
    }
  }
}

// Checks a stream frame's header and applies its SYN, ACK and window fields before any payload is
// read. An error is fatal to the session; a null stream means the frame is to be ignored, and the
// caller must still consume its payload; otherwise the payload may be delivered.
Result<std::shared_ptr<YamuxStream>> YamuxSession::openStreamFrame(const FrameHeader& header) {
  const bool isData = header.type == FrameType::kData;
  if (header.streamId == 0) {
    return makeError(ErrorKind::kMalformed, "yamux: stream frame for stream 0");
  }
  // Applies to unknown streams too, so it bounds how much payload is ever skipped for one frame.
  if (isData && header.length > config_.maxReceiveWindow) {
    return makeError(ErrorKind::kLimit, "yamux: data frame larger than the receive window");
  }

  std::shared_ptr<YamuxStream> stream;
  if (header.flags & flags::kSyn) {
    // As initiator we accept even IDs only: for ID 3 the left side is true and the right side
    // false, so it is refused.
    const bool peerParity = (header.streamId % 2 == 1) == (role_ == MuxerRole::kResponder);
    if (!peerParity) {
      return makeError(ErrorKind::kMalformed, "yamux: peer opened a stream with our ID parity");
    }
    if (streams_.count(header.streamId) != 0) {
      return makeError(ErrorKind::kMalformed, "yamux: duplicate stream ID");
    }
    if (remoteGoAway_ || streams_.size() >= config_.maxStreams ||
        backlog_.size() >= backlog_.capacity()) {
      // Refused, not fatal: the peer learns it from the reset.
      sendControl(FrameType::kWindowUpdate, flags::kRst, header.streamId);
      return std::shared_ptr<YamuxStream>();
    }
    stream = std::make_shared<YamuxStream>(shared_from_this(), header.streamId, false);
    streams_.emplace(header.streamId, stream);
    // A copy is queued because stream is still needed below. The capacity check above made sure
    // there is room.
    auto queued = stream;
    backlog_.tryPush(queued);
  } else {
    auto found = streams_.find(header.streamId);
    // A stream we reset or finished; frames may still be in flight.
    if (found == streams_.end()) return std::shared_ptr<YamuxStream>();
    stream = found->second;
  }

  if ((header.flags & flags::kAck) && stream->awaitingAck_) {
    stream->awaitingAck_ = false;
    --unacknowledged_;
    acknowledged_.notifyAll();
  }
  if (header.type == FrameType::kWindowUpdate) {
    // Written as a subtraction because the sum could wrap. With a window of 4294967000 only 295
    // more fit, so a delta of 300 is refused.
    if (header.length > std::numeric_limits<std::uint32_t>::max() - stream->sendWindow_) {
      return makeError(ErrorKind::kLimit, "yamux: send window overflow");
    }
    stream->onWindowUpdate(header.length);
    growWriteBatch(stream->sendWindow_);
  } else if (header.length > 0) {
    // Both limits are tested before the payload buffer is allocated, so a frame that breaks them
    // costs no memory.
    if (header.length > stream->windowSize_) {
      return makeError(ErrorKind::kLimit, "yamux: data frame larger than the receive window");
    }
    if (header.length > stream->recvWindow_) {
      return makeError(ErrorKind::kLimit, "yamux: peer exceeded the receive window");
    }
  }
  return stream;
}

void YamuxSession::deliverPayload(YamuxStream& stream, Payload payload) {
  // The session may have closed while the payload was being read.
  if (isClosed()) return;
  if (stream.core_.remoteClosed() || stream.core_.isReset()) {
    // Data after FIN: the stream is broken, the session is not.
    stream.reset();
  } else if (payload.pooled) {
    stream.onData(std::move(payload.pooled), payload.size);
  } else {
    stream.onData(std::move(payload.small));
  }
}

// Called after the payload was delivered, since a FIN or RST may share a frame with the stream's
// last data. RST wins if both are set.
void YamuxSession::closeStreamFrame(YamuxStream& stream, const FrameHeader& header) {
  if (header.flags & flags::kRst) {
    if (!stream.core_.isReset()) {
      stream.onRemoteReset();
      forgetStream(stream);
    }
  } else if (header.flags & flags::kFin) {
    if (!stream.core_.remoteClosed() && !stream.core_.isReset()) stream.onRemoteClose();
  }
}

namespace {

// Data frames of at least this many bytes are kept in pooled buffers (at
// most twice their size); smaller ones in bytes of their own, so tiny
// frames cost no 4 KiB each.
constexpr std::size_t kPooledPayload = 4 * 1024;

}  // namespace

// Fills exactly one of the two buffers, which deliverPayload tells apart by testing pooled: 4096
// bytes go to a pooled buffer, 4095 to a small one.
YamuxSession::Payload YamuxSession::payloadBuffer(std::size_t length) {
  Payload payload;
  payload.size = length;
  if (length >= kPooledPayload) {
    payload.pooled = FrameBuffer(length);
  } else {
    payload.small.resize(length);
  }
  return payload;
}

// Handles the frame without suspending if its whole payload is buffered, and returns nullopt
// otherwise.
std::optional<Status> YamuxSession::handleStreamFrameNow(const FrameHeader& header) {
  // In a window update the length field is a delta and no payload follows.
  const std::size_t length = header.type == FrameType::kData ? header.length : 0;
  // Must come before openStreamFrame: the caller then passes the same header to handleStreamFrame,
  // and a SYN applied twice would fail as a duplicate stream ID.
  if (length > 0 && reader_.availableNow() < length) return std::nullopt;
  auto stream = openStreamFrame(header);
  if (!stream) return Status(stream.error());
  if (!*stream) {
    (void)reader_.skipNow(length);
    return Status{};
  }
  if (length > 0) {
    Payload payload = payloadBuffer(length);
    (void)reader_.readExactNow(payload.span());
    deliverPayload(**stream, std::move(payload));
    if (isClosed()) return Status{};
  }
  closeStreamFrame(**stream, header);
  return Status{};
}

Task<Status> YamuxSession::handleStreamFrame(const FrameHeader& header) {
  const std::size_t length = header.type == FrameType::kData ? header.length : 0;
  auto stream = openStreamFrame(header);
  if (!stream) co_return stream.error();
  // The payload has to be read even though nobody wants it, or its bytes would be taken for the
  // next header.
  if (!*stream) co_return co_await discardPayload(static_cast<std::uint32_t>(length));
  if (length > 0) {
    Payload payload = payloadBuffer(length);
    auto got = co_await reader_.readExact(payload.span());
    if (!got) co_return got;
    deliverPayload(**stream, std::move(payload));
    if (isClosed()) co_return Status{};
  }
  closeStreamFrame(**stream, header);
  co_return Status{};
}

Task<Status> YamuxSession::discardPayload(std::uint32_t length) {
  std::array<std::uint8_t, 4096> sink{};
  while (length > 0) {
    // A payload of 10000 bytes is read as 4096, 4096 and 1808.
    const std::size_t take = std::min<std::size_t>(length, sink.size());
    auto got = co_await reader_.readExact(std::span(sink).first(take));
    if (!got) co_return got;
    length -= static_cast<std::uint32_t>(take);
  }
  co_return Status{};
}

void YamuxSession::handlePing(const FrameHeader& header) {
  if (header.flags & flags::kSyn) {
    sendControl(FrameType::kPing, flags::kAck, 0, header.length);
  } else if (header.flags & flags::kAck) {
    // Probes and ping() draw their values from the same counter, so an answer is matched to the
    // one that sent it. An answer that matches neither, such as one after a timeout, is ignored.
    if (rttProbe_ && rttProbe_->value == header.length) {
      roundTripMeasured_ = std::chrono::steady_clock::now();
      roundTrip_ = roundTripMeasured_ - rttProbe_->sent;
      rttProbe_.reset();
      return;
    }
    auto pending = pendingPings_.find(header.length);
    if (pending != pendingPings_.end()) {
      pending->second = true;
      pingAnswered_.notifyAll();
    }
  }
}

void YamuxSession::handleGoAway(const FrameHeader& header) {
  if (header.length == static_cast<std::uint32_t>(GoAwayCode::kNormal)) {
    // Streams already open go on; new ones are refused.
    remoteGoAway_ = true;
    // Openers waiting for an ACK wake up, see remoteGoAway_ and fail instead of waiting on.
    acknowledged_.notifyAll();
    return;
  }
  terminate(goAwayText(header.length), nullptr);
}

bool YamuxSession::sendControl(FrameType type, std::uint16_t flagBits, std::uint32_t streamId,
                               std::uint32_t length) {
  if (isClosed()) return false;
  Bytes frame;
  frame.reserve(kHeaderSize);
  appendHeader(frame, {type, flagBits, streamId, length});
  return writer_->sendControl(std::move(frame));
}

// Raises the writer's batch size for the whole session and never lowers it. A window of 512 KiB
// gives 128 KiB; 16 MiB would give 4 MiB but is capped at 256 KiB by default.
void YamuxSession::growWriteBatch(std::uint32_t granted) {
  const std::size_t batch = std::min<std::size_t>(granted / 4, config_.maxGrownBatchBytes);
  if (batch > writer_->maxBatchBytes()) writer_->setMaxBatchBytes(batch);
}

std::size_t YamuxSession::heldReadBytes() const {
  std::size_t held = reader_.allocatedBytes();
  for (const auto& [id, stream] : streams_) held += stream->core_.buffered();
  return held;
}

// Returns the window a stream should use from this update on. With a round trip of 50 ms and the
// default factor 4, an update within 200 ms of the last doubles 256 KiB to 512 KiB; a later one
// leaves it as it is. Until a round trip is known the window does not grow.
std::uint32_t YamuxSession::nextReceiveWindow(std::uint32_t current,
                                              std::chrono::steady_clock::time_point& epoch) {
  // How long a measured round trip stays good; then the next update measures again.
  constexpr auto kRoundTripAge = std::chrono::seconds(30);
  const auto now = std::chrono::steady_clock::now();
  // One probe at a time; its answer arrives in handlePing and serves later updates, not this one.
  if (!rttProbe_ && (roundTrip_ == std::chrono::steady_clock::duration{} ||
                     now - roundTripMeasured_ > kRoundTripAge)) {
    rttProbe_ = RttProbe{nextPingId_++, now};
    sendControl(FrameType::kPing, flags::kSyn, 0, rttProbe_->value);
  }
  std::uint32_t next = current;
  if (roundTrip_ > std::chrono::steady_clock::duration{} &&
      now - epoch < roundTrip_ * config_.windowGrowthRtts) {
    // Doubled in 64 bits so that a large window cannot wrap before the cap applies.
    next = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{current} * 2, config_.maxReceiveWindow));
    // With a configured maximum below the current window the cap would shrink it, and this keeps
    // it unchanged.
    next = std::max(next, current);
  }
  epoch = now;
  return next;
}

void YamuxSession::forgetStream(YamuxStream& stream) {
  // A stream that ends before its ACK must give its place back, or openers could wait for an ACK
  // that no longer counts.
  if (stream.awaitingAck_) {
    stream.awaitingAck_ = false;
    --unacknowledged_;
    acknowledged_.notifyAll();
  }
  // This may drop the last reference, so the stream must not be touched afterwards unless the
  // caller holds one.
  streams_.erase(stream.id_);
}

void YamuxSession::terminate(const std::string& reason, const GoAwayCode* goAway, ErrorKind kind) {
  if (isClosed()) return;
  if (goAway != nullptr) {
    Bytes frame;
    appendHeader(frame, {FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(*goAway)});
    writer_->sendControl(std::move(frame));
  }
  // Marked closed before streams and waiters are told, so a nested call to terminate returns at
  // once and woken openers see the closed state.
  markClosed(reason, kind);
  backlog_.close();
  // Moved out first, so a stream that calls back into the session cannot change the map being
  // walked.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->onSessionClosed(reason);
  backlog_.drain();
  unacknowledged_ = 0;
  acknowledged_.notifyAll();
  pingAnswered_.notifyAll();
  // With a go-away queued the writer gets closeGrace to deliver it; without one there is nothing
  // worth waiting for.
  if (goAway != nullptr) {
    writer_->shutdown(config_.closeGrace);
  } else {
    writer_->abort();
  }
}

void YamuxSession::onWriteFailure(const std::string& reason) {
  // No go-away is sent, as the connection can no longer carry it.
  terminate(reason, nullptr);
}

// The configuration is captured by value, so every session made by this muxer starts from its own
// copy of the same limits.
Muxer muxer(Config config) {
  return Muxer{std::string(kProtocolId),
               [config](const asio::any_io_executor& executor, StreamPtr connection,
                        MuxerRole role) -> MuxedConnectionPtr {
                 return YamuxSession::start(executor, std::move(connection), role, config);
               }};
}

}  // namespace p2p::yamux
