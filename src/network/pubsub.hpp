// The topic every node joins, publishing a Request on it, and the dispatcher
// that hands each received Request to the handler of its kind.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"
#include "schema/messages.hpp"

namespace mirl {

using p2p::HostFacade;
using p2p::pubsub::PubsubFacade;
using p2p::pubsub::TopicSubscription;

inline constexpr std::string_view kTopicName = "mirl-p2p-node-pubsub";

// How far publishing a request got.
enum class Publication { kNotEncoded, kNotPublished, kPublished };

// A publish refused because the node is stopping: the console reports it
// like any failure; background senders (discovery, the app-node answer)
// abandon it quietly, since it only lost the race with the node's own stop.
enum class WhenStopping { kReport, kAbandon };

// The one publish path of the application: encodes and publishes `request`,
// writes a failure of either step to standard error (its text and a line
// feed) and says how far it got; the caller decides what follows.
Publication publishReportingErrors(PubsubFacade& ps, const Request& request,
                                   WhenStopping whenStopping);

// What every handler is given besides the body: the dispatcher task's values,
// fixed when it started, and the author of the message at hand.
struct DispatchContext {
  std::stop_token stop;  // the node context
  PubsubFacade& ps;
  HostFacade& host;
  const std::string& publicIP;
  const std::string& mirlServerPath;
  const p2p::Bytes& author;  // the raw peer ID bytes of the node that published it
};

// A handler of one message kind gets the body as decoding left it: absent
// when the envelope names the kind without carrying its body.
template <typename Body>
using DispatchHandler = std::function<void(const DispatchContext&, const std::optional<Body>&)>;

// Adapts a handler of present bodies: an absent one is dropped without a word.
template <typename Body>
DispatchHandler<Body> whenBodyPresent(std::function<void(const DispatchContext&, const Body&)> handle) {
  return [handle = std::move(handle)](const DispatchContext& context,
                                      const std::optional<Body>& body) {
    if (body) handle(context, *body);
  };
}

// The handler of each kind; the mode decides which it installs. An unset
// handler skips its kind without a word.
struct DispatchHandlers {
  DispatchHandler<SendMessage> message{};
  DispatchHandler<UpdatePeer> updatePeer{};
  DispatchHandler<RequestAppNode> requestAppNode{};
  DispatchHandler<ResponseAppNode> responseAppNode{};
  DispatchHandler<NodeInfo> discoverNode{};
  DispatchHandler<NodeInfo> discoverNodeResponse{};
};

// The two discovery kinds in a mode that takes no part in discovery (client
// mode): each is skipped with a Debug line that says so.
void skipDiscovery(DispatchHandlers& handlers);

// The dispatcher loop; returns once `ctx` is cancelled or the subscription
// has ended.
void pubsubHandler(std::stop_token ctx, TopicSubscription& sub, PubsubFacade& ps,
                   HostFacade& host, std::string publicIP, std::string mirlServerPath,
                   const DispatchHandlers& handlers);

}  // namespace mirl
