// What the router hands out for its peers. A message it forwards, and the
// gossip of one heartbeat, go to many peers alike: each is kept once, shared
// by every peer it goes to, and encoded into its frame once however many
// peers take it. Only the I/O thread that owns the router touches them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/pubsub/rpc.hpp"

namespace p2p::pubsub {

// Something peers are sent alike, with its frame: one length-delimited RPC
// that carries it alone, made on first use.
template <typename Record>
class Outgoing {
 public:
  explicit Outgoing(Record record) : record_(std::move(record)) {}
  const Record& record() const { return record_; }
  // Empty when the RPC would be larger than `maxRpcSize` (it cannot be sent).
  const Bytes& frame(std::size_t maxRpcSize) const;

 private:
  Record record_;
  mutable std::optional<Bytes> frame_;
};

class OutgoingMessage : public Outgoing<Message> {
 public:
  explicit OutgoingMessage(Message message);
  const Message& message() const { return record(); }
  // From bytes followed by seqno bytes; empty when the message lacks either.
  const Bytes& id() const { return id_; }

 private:
  Bytes id_;
};
using SharedMessage = std::shared_ptr<const OutgoingMessage>;

using OutgoingGossip = Outgoing<ControlIHave>;
using SharedGossip = std::shared_ptr<const OutgoingGossip>;

struct OutgoingRpc {
  PeerId peer;
  Rpc rpc;  // what goes to this peer alone: subscriptions and control, no messages
  std::vector<SharedMessage> messages;
  std::vector<SharedGossip> gossip;  // IHAVEs that went to other peers too

  bool empty() const { return rpc.empty() && messages.empty() && gossip.empty(); }
  // Everything as one RPC, messages and gossip copied in.
  Rpc flatten() const;
};

}  // namespace p2p::pubsub
