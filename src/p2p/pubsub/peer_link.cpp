#include "p2p/pubsub/peer_link.hpp"

#include <array>
#include <chrono>

#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/length_delimited.hpp"

namespace p2p::pubsub {

Task<void> PeerLink::openAndWrite(std::shared_ptr<PeerLink> link, std::shared_ptr<LinkOwner> owner,
                                  Task<Result<ProtocolStream>> opening) {
  if (owner->linksStopped()) co_return;
  auto opened = co_await std::move(opening);
  if (owner->linksStopped() || link->closed()) {
    if (opened) opened->stream->reset();
    co_return;
  }
  link->outbound_ = Outbound::kNone;
  if (!opened) {
    link->outbound_ = Outbound::kRefused;
    owner->outboundRefused(*link, opened.message());
    co_return;
  }
  const auto protocol = protocolFromId(opened->protocol);
  if (!protocol) {
    opened->stream->reset();
    co_return;
  }
  link->outbound_ = Outbound::kOpen;
  link->outboundStream_ = opened->stream;
  owner->outboundOpened(*link, *protocol, opened->connection.direction == Direction::kOutbound);
  co_await writeLoop(std::move(link), std::move(owner));
}

Task<void> PeerLink::writeLoop(std::shared_ptr<PeerLink> link, std::shared_ptr<LinkOwner> owner) {
  // This loop serves one stream: a stall cut replaces it with a fresh one,
  // which gets a loop of its own.
  const StreamPtr stream = link->outboundStream_;
  auto serving = [&] { return !link->closed() && link->outboundStream_ == stream; };
  while (serving()) {
    if (!link->pending_ && link->queue_.empty()) {
      co_await link->wake_.wait();
      continue;
    }
    PeerSendQueue::Batch batch;
    if (link->pending_) {
      batch = std::move(*link->pending_);
      link->pending_.reset();
    } else {
      // What aged past the wait goes before it costs a write.
      const auto expired = link->queue_.dropExpired(Clock::now());
      if (expired.dropped > 0) owner->messagesExpired(*link, expired);
      batch = link->queue_.takeBatch();
      if (batch.bytes.empty()) continue;
    }
    auto written = co_await stream->write(batch.bytes);
    if (!serving()) co_return;
    link->queue_.written(Clock::now());
    if (!written) {
      owner->writeFailed(*link, written.message());
      co_return;
    }
    owner->batchWritten(*link, batch.frames);
  }
}

void PeerLink::sendQueued(LinkOwner& owner) {
  // The writer is busy with a write, or holds one to make: it takes these too.
  if (!takesFrames() || pending_ || queue_.inFlight() || queue_.empty()) {
    wake_.notifyAll();
    return;
  }
  const auto expired = queue_.dropExpired(Clock::now());
  if (expired.dropped > 0) owner.messagesExpired(*this, expired);
  auto batch = queue_.takeBatch();
  if (batch.bytes.empty()) return;
  if (outboundStream_->writeNow(batch.bytes)) {
    queue_.written(Clock::now());
    owner.batchWritten(*this, batch.frames);
    return;
  }
  pending_ = std::move(batch);
  wake_.notifyAll();
}

void PeerLink::acceptInbound(StreamPtr stream) {
  // One stream from each peer is read; a newer one replaces the older.
  if (inboundStream_) inboundStream_->reset();
  inboundStream_ = std::move(stream);
}

Task<void> PeerLink::readInbound(std::shared_ptr<PeerLink> link, std::shared_ptr<LinkOwner> owner,
                                 StreamPtr stream, std::size_t maxRpcSize) {
  BufferedReader reader(*stream);
  auto gone = [&] { return owner->linksStopped() || link->closed() || link->inboundStream_ != stream; };
  while (true) {
    // RPCs whose bytes are here already are handled without a coroutine each.
    if (auto whole = readPeerMessageNow(reader, maxRpcSize)) {
      link->queue_.heard(Clock::now());
      const Status taken = whole->kind == PeerMessage::Kind::kMessage
                               ? owner->frameReceived(*link, whole->payload)
                               : Status(makeError("frame length malformed or over " +
                                                  std::to_string(maxRpcSize) + " bytes"));
      reader.consume(whole->size);
      if (!taken) {
        owner->inboundBroken(*link, taken.message());
        stream->reset();
        break;
      }
      if (gone()) break;
      continue;
    }
    auto frame = co_await readPeerMessage(reader, maxRpcSize);
    if (gone()) break;
    link->queue_.heard(Clock::now());
    if (!frame) {
      stream->reset();
      break;
    }
    if (frame->kind == PeerMessage::Kind::kEnd) {
      (void)co_await stream->closeWrite();
      break;
    }
    auto taken = frame->kind == PeerMessage::Kind::kMessage
                     ? owner->frameReceived(*link, frame->payload)
                     : Status(makeError("frame length malformed or over " +
                                        std::to_string(maxRpcSize) + " bytes"));
    if (!taken) {
      owner->inboundBroken(*link, taken.message());
      stream->reset();
      break;
    }
  }
  if (link->inboundStream_ == stream) link->inboundStream_ = nullptr;
}

void PeerLink::cutOutbound() {
  if (outboundStream_ && outbound_ == Outbound::kOpen) outboundStream_->reset();
  outboundStream_ = nullptr;
  outbound_ = Outbound::kNone;
  pending_.reset();
  queue_.clear();
  wake_.notifyAll();
}

Task<void> PeerLink::endOutbound(std::shared_ptr<PeerLink> link, std::shared_ptr<LinkOwner> owner) {
  const StreamPtr stream = link->outboundStream_;
  auto ended = co_await stream->closeWrite();
  if (ended && link->outbound_ == Outbound::kOpen && link->outboundStream_ == stream) {
    link->outbound_ = Outbound::kEnded;
  }
  // The peer ends its side once it has read our last frame (it never writes
  // on our stream). Waiting for that keeps a host closed right after us from
  // cutting off what is still on its way. close() resets what is left.
  while (ended && !owner->linksStopped() && !owner->hostClosed()) {
    std::array<std::uint8_t, 64> ignored{};
    auto read = co_await stream->readSome(ignored);
    if (!read || *read == 0) break;
  }
}

void PeerLink::close() {
  if (outboundStream_ && outbound_ != Outbound::kEnded && outbound_ != Outbound::kClosed) {
    outboundStream_->reset();
  }
  outbound_ = Outbound::kClosed;
  if (inboundStream_) inboundStream_->reset();
  pending_.reset();
  queue_.clear();
  wake_.notifyAll();
}

}  // namespace p2p::pubsub
