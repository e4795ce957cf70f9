/*
 * Reads one message at a time from a peer's stream, passes it to the `answer` callback and writes
 * the reply before reading the next, so replies keep the order of the requests.
 */
#include "p2p/kad/request_server.hpp"

#include "p2p/kad/kad_config.hpp"
#include "p2p/kad/message_stream.hpp"
#include "p2p/net/deadline.hpp"

namespace p2p::kad {

Task<void> serveRequests(RequestServer server, StreamPtr stream, PeerId from) {
  BufferedReader reader(*stream);
  while (server.serving()) {
    std::optional<Deadline> idle;
    // Armed anew for each message, so the limit applies to a single read and not to the stream's
    // lifetime.
    idle.emplace(server.executor, server.idle, [stream] { stream->reset(); });
    auto read = co_await readMessage(reader, kMaxMessageSize);
    idle.reset();
    // Serving may have stopped while the read was suspended.
    if (!server.serving()) break;
    if (!read) {
      stream->reset();
      break;
    }
    if (read->kind == MessageRead::Kind::kEnd) {
      (void)co_await stream->closeWrite();
      break;
    }
    auto answer = read->kind == MessageRead::Kind::kMessage
                      ? server.answer(read->message)
                      : Result<std::optional<Message>>(makeError(read->problem));
    if (!answer) {
      server.warn("resetting stream from " + from.toBase58() + ": " + answer.message());
      stream->reset();
      break;
    }
    if (!answer->has_value()) continue;
    auto written = co_await stream->write(frameMessage(**answer));
    if (!written) {
      stream->reset();
      break;
    }
  }
}

}  // namespace p2p::kad
