// The size one message of ours takes on the wire, worked out without signing
// it: any thread can refuse an oversized publish at once, before the message
// is handed to the router.
#pragma once

#include <cstddef>
#include <string>

#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/pubsub/router_config.hpp"

namespace p2p::pubsub {

struct PublishShape {
  std::size_t authorSize = 0;     // our peer ID's bytes
  std::size_t signatureSize = 0;  // the longest signature our key makes
  std::size_t keySize = 0;        // 0 when our peer ID embeds the key
  std::size_t maxRpcSize = 0;
  std::size_t maxTopicLength = 0;

  static Result<PublishShape> of(const PrivateKey& identity, const PeerId& author,
                                 const RouterConfig& config);
  // The encoded size of an RPC that carries only that message.
  std::size_t rpcSize(std::size_t topicSize, std::size_t dataSize) const;
  // The refusals of Router::publish that do not need the message signed.
  Status check(const std::string& topic, std::size_t dataSize) const;
};

}  // namespace p2p::pubsub
