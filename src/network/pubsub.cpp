#include "network/pubsub.hpp"

#include <algorithm>
#include <utility>

#include "schema/codec.hpp"
#include "startup/console_write.hpp"
#include "startup/logger.hpp"

namespace mirl {

Publication publishReportingErrors(PubsubFacade& ps, const Request& request,
                                   WhenStopping whenStopping) {
  auto encoded = encodeRequest(request);
  if (!encoded) {
    writeStderr(encoded.message() + "\n");
    return Publication::kNotEncoded;
  }
  auto published = ps.publish(std::string(kTopicName), *encoded);
  if (published) return Publication::kPublished;
  if (whenStopping == WhenStopping::kReport || !ps.isClosed()) {
    writeStderr(published.message() + "\n");
  }
  return Publication::kNotPublished;
}

void skipDiscovery(DispatchHandlers& handlers) {
  handlers.discoverNode = [](const DispatchContext&, const std::optional<NodeInfo>&) {
    logger.debug("skip discover node message for client mode.\n");
  };
  handlers.discoverNodeResponse = [](const DispatchContext&, const std::optional<NodeInfo>&) {
    logger.debug("skip discover node response message for client mode.\n");
  };
}

namespace {

template <typename Body>
void handOver(const DispatchHandler<Body>& handler, const DispatchContext& context,
              const std::optional<Body>& body) {
  if (handler) handler(context, body);
}

bool isOwnMessage(const p2p::Bytes& author, const p2p::PeerId& self) {
  const p2p::Bytes& own = self.bytes();
  return author.size() == own.size() && std::equal(author.begin(), author.end(), own.begin());
}

// Hands one decoded request to the handler of its kind.
void dispatch(const DispatchContext& context, const Request& req,
              const DispatchHandlers& handlers) {
  switch (*req.type) {
    case SEND_MESSAGE:
      return handOver(handlers.message, context, req.sendMessage);
    case UPDATE_PEER:
      return handOver(handlers.updatePeer, context, req.updatePeer);
    case REQUEST_APP_NODE:
      return handOver(handlers.requestAppNode, context, req.requestAppNode);
    case RESPONSE_APP_NODE:
      return handOver(handlers.responseAppNode, context, req.responseAppNode);
    case DISCOVER_NODE:
      return handOver(handlers.discoverNode, context, req.discoverNode);
    case DISCOVER_NODE_RESPONSE:
      return handOver(handlers.discoverNodeResponse, context, req.discoverNodeResponse);
  }
  // Any other number: not ours to understand, skipped without a word.
}

}  // namespace

void pubsubHandler(std::stop_token ctx, TopicSubscription& sub, PubsubFacade& ps, HostFacade& host,
                   std::string publicIP, std::string mirlServerPath,
                   const DispatchHandlers& handlers) {
  while (!ctx.stop_requested()) {
    auto message = sub.next(ctx);
    if (!message) {
      // The wait fails only once the subscription is over for good (context
      // cancelled or pubsub closed): the process is on its way out, so the
      // loop ends instead of repeating the same error.
      if (!ctx.stop_requested() && !message.is(p2p::ErrorKind::kClosed)) {
        writeStderr(message.message() + "\n");
      }
      return;
    }
    // The node is stopping: what is still queued is dropped, not acted on
    // against a closed network (its answers could not be published).
    if (ps.isClosed() || host.isClosing()) return;
    auto req = decodeRequest(message->data);
    if (!req) {
      writeStderr(req.message() + "\n");
      continue;
    }
    if (isOwnMessage(message->from, host.peerId())) {
      logger.trace("skip message from self.\n");
      continue;
    }
    const DispatchContext context{.stop = ctx,
                                  .ps = ps,
                                  .host = host,
                                  .publicIP = publicIP,
                                  .mirlServerPath = mirlServerPath,
                                  .author = message->from};
    dispatch(context, *req, handlers);
  }
}

}  // namespace mirl
