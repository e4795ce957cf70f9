/*
 * Runs many streams over one connection. A single read loop takes frames off the connection and
 * hands each to its stream, or queues a new stream for acceptStream(), while outgoing frames go
 * through a shared writer. Streams and session hold shared pointers to each other, a cycle broken
 * by forgetting a stream or by terminate(). Since the loop delivers one frame at a time, a slow
 * reader on one stream holds up all of them. Every way of ending the session passes through
 * terminate(), which takes effect once.
 */
#include "p2p/mplex/mplex_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <string>

namespace p2p::mplex {

namespace asio = boost::asio;

// Leaves writer_ unset, so a session has to be made through start(). reader_ refers to
// *connection_, which is why connection_ is declared before it.
MplexSession::MplexSession(const asio::any_io_executor& executor, StreamPtr connection,
                           Config config)
    : executor_(executor),
      connection_(std::move(connection)),
      config_(config),
      reader_(*connection_),
      backlog_(executor, config.acceptBacklog),
      drained_(executor) {}

std::shared_ptr<MplexSession> MplexSession::start(const asio::any_io_executor& executor,
                                                  StreamPtr connection, Config config) {
  auto session = std::make_shared<MplexSession>(executor, std::move(connection), config);
  // The session owns the writer, so a strong reference in the writer's callback would keep both
  // alive forever.
  std::weak_ptr<MplexSession> weak = session;
  session->writer_ = FrameWriter::start(executor, session->connection_, config.writeLimits,
                                        [weak](const std::string& reason) {
                                          if (auto alive = weak.lock()) {
                                            alive->terminate(reason, false);
                                          }
                                        });
  // The callable keeps the session alive until the loop has started and taken
  // its own reference; the loop may start after the caller dropped it.
  asio::co_spawn(
      executor, [session] { return session->readLoop(); }, asio::detached);
  return session;
}

Task<Result<StreamPtr>> MplexSession::openStream() {
  // Keeps the session alive while this coroutine is suspended, even if the caller drops it.
  auto self = shared_from_this();
  if (isClosed()) co_return closedError();
  if (streamCount() >= config_.maxStreams)
    co_return makeError(ErrorKind::kLimit, "too many streams");
  if (nextStreamId_ > kMaxStreamId) co_return makeError(ErrorKind::kLimit, "stream IDs exhausted");
  // The ID is taken and the stream registered before the first suspension, so overlapping calls
  // get different IDs, count towards maxStreams, and find the stream in place when an answer
  // arrives.
  const std::uint64_t id = nextStreamId_++;
  auto stream = std::make_shared<MplexStream>(self, id, true);
  local_.emplace(id, stream);
  // The name is the stream number as text, as the other implementations do.
  const std::string name = std::to_string(id);
  auto sent = co_await writer_->sendData(encodeFrame(id, Flag::kNewStream, asBytes(name)));
  if (!sent) {
    stream->onSessionClosed(sent.message());
    co_return sent.error();
  }
  co_return StreamPtr(stream);
}

Task<Result<StreamPtr>> MplexSession::acceptStream() {
  auto self = shared_from_this();
  auto next = co_await muxer::nextLiveStream(backlog_);
  if (!next) co_return closedError();
  co_return StreamPtr(std::move(*next));
}

void MplexSession::close() {
  terminate("", true, ErrorKind::kClosed);
}

Task<void> MplexSession::readLoop() {
  auto self = shared_from_this();
  while (!isClosed()) {
    auto more = co_await reader_.hasMore();
    // The session may be closed while the loop is suspended, so this is tested again after each
    // wait, before the result is used.
    if (isClosed()) break;
    if (auto ended = endBeforeFrame(more)) {
      terminate(ended->message, false, ended->kind);
      break;
    }
    auto header = co_await readHeader();
    if (isClosed()) break;
    if (!header) {
      terminate(header.message(), false);
      break;
    }
    // At most 1 MiB, since decodeHeader refuses longer messages.
    Bytes payload(header->length);
    auto got = co_await reader_.readExact(payload);
    if (isClosed()) break;
    if (!got) {
      terminate("connection failed: " + got.message(), false);
      break;
    }
    // Waiting here is what stops reading: no further frame is taken until this one is delivered or
    // dropped.
    auto handled = co_await handleFrame(*header, std::move(payload));
    if (!handled && !isClosed()) terminate(handled.message(), false);
  }
}

Task<Result<FrameHeader>> MplexSession::readHeader() {
  while (true) {
    // Decoding restarts from the first header byte after each fill, because nothing is consumed
    // until the whole header is there.
    auto header = decodeHeader(reader_.buffered());
    if (!header) co_return header.error();
    if (header->has_value()) {
      reader_.consume((*header)->headerBytes);
      co_return **header;
    }
    auto more = co_await reader_.fill();
    if (!more) co_return makeError(more.error().kind, "connection failed: " + more.message());
    if (!*more)
      co_return makeError(ErrorKind::kClosed, "mplex: connection ended inside a frame header");
  }
}

Task<Status> MplexSession::handleFrame(const FrameHeader& header, Bytes payload) {
  switch (header.flag) {
    case Flag::kNewStream: {
      // Only streams still registered count as duplicates; an ID can come back once its stream was
      // forgotten.
      if (remote_.count(header.streamId) != 0) {
        co_return makeError(ErrorKind::kMalformed,
                            "mplex: duplicate stream " + std::to_string(header.streamId));
      }
      if (streamCount() >= config_.maxStreams || backlog_.size() >= backlog_.capacity()) {
        // Refused, not fatal: the peer learns it from the reset.
        sendControl(header.streamId, Flag::kResetReceiver);
        co_return Status{};
      }
      auto stream = std::make_shared<MplexStream>(shared_from_this(), header.streamId, false);
      remote_.emplace(header.streamId, stream);
      // The push finds room because the backlog was checked above and nothing suspends in between.
      backlog_.tryPush(stream);
      co_return Status{};
    }
    default:
      break;
  }

  // Odd flags come from the side that accepted the stream, so the stream is
  // one we opened; even flags from its opener.
  const bool ours = (static_cast<std::uint8_t>(header.flag) & 1) != 0;
  // Both sides count from 0, so the ID alone is ambiguous: for ID 0, flag 1 finds the stream we
  // opened and flag 2 the one the peer opened.
  auto& streams = ours ? local_ : remote_;
  auto found = streams.find(header.streamId);
  if (found == streams.end()) co_return Status{};  // reset or finished here; in flight
  // A copy of the pointer, so the stream survives being erased from the map during the calls
  // below.
  auto stream = found->second;

  switch (header.flag) {
    case Flag::kMessageReceiver:
    case Flag::kMessageInitiator:
      // Costs the peer this stream only; the session goes on.
      if (stream->core_.remoteClosed()) {
        stream->resetWithError("peer wrote after closing the stream");
      } else if (!payload.empty()) {
        co_await deliver(stream, std::move(payload));
      }
      break;
    case Flag::kCloseReceiver:
    case Flag::kCloseInitiator:
      if (!stream->core_.remoteClosed()) stream->onRemoteClose();
      break;
    case Flag::kResetReceiver:
    case Flag::kResetInitiator:
      stream->onRemoteReset();
      forgetStream(*stream);
      break;
    case Flag::kNewStream:
      break;
  }
  co_return Status{};
}

// An empty buffer takes any message, so a bound below 1 MiB still works.
bool MplexSession::overflows(const MplexStream& stream, std::size_t incoming) const {
  // With the default 4 MiB stream bound, 3.5 MiB unread plus a 1 MiB message overflows, while 3
  // MiB plus 1 MiB just fits. The session bound is tested the same way on the total of all
  // streams.
  return (stream.core_.buffered() > 0 &&
          stream.core_.buffered() + incoming > config_.maxStreamBuffer) ||
         (buffered_ > 0 && buffered_ + incoming > config_.maxSessionBuffer);
}

Task<void> MplexSession::deliver(std::shared_ptr<MplexStream> stream, Bytes payload) {
  if (overflows(*stream, payload.size())) {
    // No flow control in mplex: stop reading the connection for a while so
    // TCP pushes back, and give up on the stream if its reader stays away.
    const auto deadline = std::chrono::steady_clock::now() + config_.slowReaderGrace;
    // drained_ fires when any stream is read, so each wake-up tests the bounds again. The deadline
    // is fixed once, so small reads do not extend the grace period.
    while (overflows(*stream, payload.size()) && !isClosed() && !stream->core_.failed()) {
      const bool woken = co_await drained_.waitUntil(deadline);
      if (!woken) break;
    }
    if (isClosed() || stream->core_.failed()) co_return;
    // A timeout alone does not condemn the stream; the message is still delivered if it fits by
    // now.
    if (overflows(*stream, payload.size())) {
      stream->resetWithError("stream read buffer overflow: reader too slow");
      co_return;
    }
  }
  stream->onData(std::move(payload));
}

bool MplexSession::sendControl(std::uint64_t streamId, Flag flag) {
  if (isClosed()) return false;
  return writer_->sendControl(encodeFrame(streamId, flag));
}

void MplexSession::forgetStream(MplexStream& stream) {
  auto& streams = stream.initiator_ ? local_ : remote_;
  auto found = streams.find(stream.id_);
  // The pointer is compared as well as the ID, so a late call for an old stream cannot remove a
  // newer one that reuses its ID.
  if (found != streams.end() && found->second.get() == &stream) streams.erase(found);
}

void MplexSession::terminate(const std::string& reason, bool flush, ErrorKind kind) {
  // Marking the session closed comes first: later calls return here, and sendControl() refuses
  // frames from streams being closed below.
  if (!markClosed(reason, kind)) return;
  backlog_.close();
  // The maps are emptied before the streams are told, so a stream that calls forgetStream() in
  // response cannot disturb the loops below.
  auto local = std::move(local_);
  auto remote = std::move(remote_);
  local_.clear();
  remote_.clear();
  for (auto& [id, stream] : local) stream->onSessionClosed(reason);
  for (auto& [id, stream] : remote) stream->onSessionClosed(reason);
  backlog_.drain();
  // Wakes a deliver() that is waiting for room, which then sees the closed session and drops its
  // payload.
  drained_.notifyAll();
  if (flush) {
    writer_->shutdown(config_.closeGrace);
  } else {
    writer_->abort();
  }
}

Muxer muxer(Config config) {
  return Muxer{std::string(kProtocolId),
               [config](const asio::any_io_executor& executor, StreamPtr connection,
                        MuxerRole) -> MuxedConnectionPtr {
                 return MplexSession::start(executor, std::move(connection), config);
               }};
}

}  // namespace p2p::mplex
