// The topic every node joins, publishing a Request on it, and the dispatcher
// that hands each received Request to the handler of its kind.
#pragma once

#include <functional>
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

// Encodes `request` and publishes it on the topic. The error says which of
// the two failed.
p2p::Status publishRequest(PubsubFacade& ps, const Request& request);

// The handler of each message kind; `id` is the author's raw peer ID bytes.
// Unset handlers skip their kind.
struct DispatchHandlers {
  std::function<void(const p2p::Bytes& id, const SendMessage&)> message;
  std::function<void(const p2p::Bytes& id, const UpdatePeer&)> updatePeer;
  std::function<void(const p2p::Bytes& id, const RequestAppNode&, PubsubFacade& ps,
                     const std::string& publicIP, const std::string& mirlServerPath)>
      requestAppNode;
  std::function<void(const p2p::Bytes& id, const ResponseAppNode&)> responseAppNode;
  std::function<void(std::stop_token ctx, const p2p::Bytes& id, const NodeInfo&,
                     PubsubFacade& ps, HostFacade& host)>
      discoverNode;
  std::function<void(std::stop_token ctx, const p2p::Bytes& id, const NodeInfo&,
                     HostFacade& host)>
      discoverNodeResponse;
};

// The dispatcher loop; returns once `ctx` is cancelled or the subscription
// has ended.
void pubsubHandler(std::stop_token ctx, TopicSubscription& sub, PubsubFacade& ps,
                   HostFacade& host, std::string publicIP, std::string mirlServerPath,
                   bool client, const DispatchHandlers& handlers);

}  // namespace mirl
