/*
 * Runs one request as two coroutines that share an Outcome: a detached worker talks to the peer
 * while the caller waits for a result or the deadline. The worker stores its result through
 * finish(), which wakes the caller. A caller that times out sets `abandoned` and resets the stream
 * if the worker has published one. The shared pointer keeps the Outcome alive for whichever side
 * ends last.
 */
#include "p2p/kad/request_exchange.hpp"

#include <memory>
#include <optional>

#include "p2p/common/spawn.hpp"
#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/message_stream.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/net/deadline.hpp"

namespace p2p::kad {

namespace {

// Shared by the waiting caller and the detached work.
struct Outcome {
  explicit Outcome(const boost::asio::any_io_executor& executor) : done(executor) {}
  std::optional<Result<Message>> result;
  StreamPtr stream;
  bool abandoned = false;
  AsyncSignal done;

  void finish(Result<Message> value) {
    // The first result wins, so a late finish() cannot change what the caller is about to read.
    if (result) return;
    result = std::move(value);
    done.notifyAll();
  }
};

// Parameters are taken by value because this coroutine can outlive the caller's frame.
Task<void> runExchange(RequestExchange exchange, std::shared_ptr<Outcome> outcome, PeerId peer,
                       Message request) {
  std::function<bool()> wanted = [outcome] { return !outcome->abandoned; };
  auto opened = co_await exchange.open(std::move(wanted));
  if (!opened) {
    outcome->finish(opened.error());
    co_return;
  }
  StreamPtr stream = *opened;
  // The caller may have given up while the stream was opening. It had no stream to reset then, so
  // that falls to the worker.
  if (outcome->abandoned) {
    stream->reset();
    outcome->finish(makeError("abandoned"));
    co_return;
  }
  // Published before the first write, so that a timeout can reset the stream under a pending write
  // or read.
  outcome->stream = stream;
  auto written = co_await stream->write(frameMessage(request));
  if (!written) {
    stream->reset();
    outcome->finish(written.error());
    co_return;
  }
  BufferedReader reader(*stream);
  auto read = co_await readMessage(reader, kMaxMessageSize);
  if (!read) {
    stream->reset();
    outcome->finish(read.error());
    co_return;
  }
  if (read->kind == MessageRead::Kind::kEnd) {
    stream->reset();
    outcome->finish(makeError("stream closed without an answer"));
    co_return;
  }
  if (read->kind == MessageRead::Kind::kInvalid || read->message.type != request.type) {
    const std::string problem = read->kind == MessageRead::Kind::kInvalid
                                    ? read->problem
                                    : std::string("answer of another type");
    exchange.warn("resetting stream to " + peer.toBase58() + ": " + problem);
    stream->reset();
    outcome->finish(makeError(problem));
    co_return;
  }
  // The caller gets its answer before the closing handshake, so a peer slow to close does not
  // delay it.
  outcome->finish(std::move(read->message));
  (void)co_await stream->closeWrite();
  // Wait for the peer to close its side too, so the stream ends cleanly;
  // anything more it sends is not wanted, and a peer that keeps it open is
  // cut off after the limit.
  Deadline linger(exchange.executor, exchange.limit, [stream] { stream->reset(); });
  auto rest = co_await readMessage(reader, kMaxMessageSize);
  if (!rest || rest->kind != MessageRead::Kind::kEnd) stream->reset();
}

}  // namespace

Task<Result<Message>> exchangeRequest(RequestExchange exchange, PeerId peer, Message request) {
  auto outcome = std::make_shared<Outcome>(exchange.executor);
  // Copied first: the call below moves `exchange` while also passing these, and argument order is
  // not fixed.
  const auto executor = exchange.executor;
  const auto limit = exchange.limit;
  const auto log = exchange.log;
  spawnDetached(executor, runExchange(std::move(exchange), outcome, peer, std::move(request)), log,
                "kad request");
  // Fixed once, so a wakeup without a result does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outcome->result) {
    const bool woken = co_await outcome->done.waitUntil(deadline);
    if (!woken) break;
  }
  // Tested again after the loop, so a result that is present at the deadline is still returned.
  if (!outcome->result) {
    outcome->abandoned = true;
    if (outcome->stream) outcome->stream->reset();
    co_return makeError("no answer from " + peer.toBase58() + " in time");
  }
  co_return std::move(*outcome->result);
}

}  // namespace p2p::kad
