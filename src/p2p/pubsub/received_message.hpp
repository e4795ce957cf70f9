// What local subscriptions receive, and where the router puts it.
#pragma once

#include <string>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/crypto/peer_id.hpp"

namespace p2p::pubsub {

struct ReceivedMessage {
  Bytes from;  // the author's peer ID bytes
  Bytes data;
  Bytes seqno;
  std::vector<std::string> topics;
  PeerId receivedFrom;  // the peer that handed it to us (ourselves for our own)
};

// A subscription's queue as the router sees it: it takes a message or
// refuses it when full, and never waits.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual bool offer(ReceivedMessage message) = 0;
  // No more messages will come (pubsub stopped); waiting readers give up.
  virtual void close() {}
};

}  // namespace p2p::pubsub
