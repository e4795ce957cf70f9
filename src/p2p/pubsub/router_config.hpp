// Settings of the pubsub router: gossipsub v1.1 defaults without peer scoring.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/pubsub/rpc.hpp"

namespace p2p::pubsub {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

inline constexpr std::string_view kGossipsubV11Id = "/meshsub/1.1.0";
inline constexpr std::string_view kGossipsubV10Id = "/meshsub/1.0.0";
inline constexpr std::string_view kFloodsubId = "/floodsub/1.0.0";

struct RouterConfig {
  // Mesh degree and its bounds; dOut outbound peers at least, dScore peers
  // kept "by score" when pruning (no scoring here, so kept at random).
  // dHigh is 8, not the 12 gossipsub routers commonly use: where every node
  // is connected to every other, grafts from newcomers fill meshes up to
  // dHigh, and each mesh peer sends every message once more; at 12 the
  // meshes of 100 nodes averaged about 8 and a join cost 13 % more CPU than
  // at 8 (docs/scaling.md). Delivery does not depend on it: a mesh holds at
  // least dLow peers either way.
  std::size_t d = 6;
  std::size_t dLow = 5;
  std::size_t dHigh = 8;
  std::size_t dOut = 2;
  std::size_t dScore = 4;
  // Gossip: at least dLazy peers, or gossipFactor of the candidates.
  std::size_t dLazy = 6;
  double gossipFactor = 0.25;

  std::chrono::milliseconds heartbeatInitialDelay{100};
  std::chrono::milliseconds heartbeatInterval{1000};
  std::size_t historyLength = 5;  // message cache windows, one per heartbeat
  std::size_t historyGossip = 3;  // windows announced in IHAVE
  std::chrono::seconds fanoutTtl{60};
  std::chrono::seconds pruneBackoff{60};
  // How long after its last copy a message ID is remembered. A later copy
  // is new again (delivered twice, sent round once more, answered again by
  // every node), and on a saturated machine copies reach slow nodes minutes
  // late: hence five minutes, not the 120 s gossipsub routers commonly use
  // (docs/scaling.md, "Echoes").
  std::chrono::seconds seenTtl{300};

  // Our own messages go to every peer in the topic, not only the mesh.
  bool floodPublish = true;
  // Our own messages published while no peer could take them (a node that
  // has just started and not yet heard its first peer's subscriptions) wait
  // for the first peer of their topic, for as long as a message ID is
  // remembered (seenTtl); published into nothing, they were lost for the
  // whole network. Beyond these bounds the oldest is dropped.
  std::size_t maxUnsent = 256;
  std::size_t maxUnsentBytes = 8 * 1024 * 1024;

  // Spam bounds (per peer): IHAVE messages heeded per heartbeat, message IDs
  // asked for per heartbeat, IDs announced per IHAVE, retransmissions of one
  // message on IWANT.
  std::size_t maxIHaveMessages = 10;
  std::size_t maxIHaveLength = 5000;
  std::size_t gossipRetransmission = 3;

  // Resource bounds on what peers can make us keep.
  std::size_t maxTopicsPerPeer = 1024;
  std::size_t maxTopicLength = 1024;
  std::size_t maxSeenEntries = 1 << 18;
  std::size_t maxCacheBytes = 64 * 1024 * 1024;

  // What waits in one local subscription for its reader; more is dropped
  // (counted, and logged once a heartbeat). The application reads one
  // message at a time and a message can hold it for a minute (a connect that
  // times out) while every node of a large network answers an announcement:
  // thousands of small messages must fit, so the queue is bounded by what it
  // holds rather than by a small count. 32 MiB is what 32 messages of the
  // largest size took.
  std::size_t subscriptionQueue = 1 << 17;
  std::size_t subscriptionQueueBytes = 32 * 1024 * 1024;
  std::size_t maxRpcSize = kMaxRpcSize;
};

}  // namespace p2p::pubsub
