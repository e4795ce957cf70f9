#include "network/pubsub.hpp"

#include <algorithm>
#include <utility>

#include "schema/codec.hpp"
#include "startup/console_write.hpp"
#include "startup/logger.hpp"

namespace mirl {

p2p::Status publishRequest(PubsubFacade& ps, const Request& request) {
  auto encoded = encodeRequest(request);
  if (!encoded) return encoded.error();
  return ps.publish(std::string(kTopicName), *encoded);
}

namespace {

bool isOwnMessage(const p2p::Bytes& author, const p2p::PeerId& self) {
  const p2p::Bytes& own = self.bytes();
  return author.size() == own.size() && std::equal(author.begin(), author.end(), own.begin());
}

// Hands one decoded request to the handler of its kind. A kind without its
// body, or without a handler, is dropped: handlers only ever see a body.
void dispatch(std::stop_token ctx, const Request& req, const p2p::Bytes& id, PubsubFacade& ps,
              HostFacade& host, const std::string& publicIP, const std::string& mirlServerPath,
              bool client, const DispatchHandlers& handlers) {
  switch (*req.type) {
    case SEND_MESSAGE:
      if (req.sendMessage && handlers.message) handlers.message(id, *req.sendMessage);
      return;
    case UPDATE_PEER:
      if (req.updatePeer && handlers.updatePeer) handlers.updatePeer(id, *req.updatePeer);
      return;
    case REQUEST_APP_NODE:
      if (req.requestAppNode && handlers.requestAppNode) {
        handlers.requestAppNode(id, *req.requestAppNode, ps, publicIP, mirlServerPath);
      }
      return;
    case RESPONSE_APP_NODE:
      if (req.responseAppNode && handlers.responseAppNode) {
        handlers.responseAppNode(id, *req.responseAppNode);
      }
      return;
    case DISCOVER_NODE:
      if (client) {
        logger.debug("skip discover node message for client mode.\n");
        return;
      }
      if (req.discoverNode && handlers.discoverNode) {
        handlers.discoverNode(ctx, id, *req.discoverNode, ps, host);
      }
      return;
    case DISCOVER_NODE_RESPONSE:
      if (client) {
        logger.debug("skip discover node response message for client mode.\n");
        return;
      }
      if (req.discoverNodeResponse && handlers.discoverNodeResponse) {
        handlers.discoverNodeResponse(ctx, id, *req.discoverNodeResponse, host);
      }
      return;
  }
  // Any other number: not ours to understand, skipped without a word.
}

}  // namespace

void pubsubHandler(std::stop_token ctx, TopicSubscription& sub, PubsubFacade& ps, HostFacade& host,
                   std::string publicIP, std::string mirlServerPath, bool client,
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
    dispatch(ctx, *req, message->from, ps, host, publicIP, mirlServerPath, client, handlers);
  }
}

}  // namespace mirl
