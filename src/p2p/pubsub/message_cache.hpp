// Recent messages for answering IWANT, kept in one window per heartbeat; the
// newest windows' IDs are what IHAVE announces. Bounded in total bytes: past
// the bound, new messages are simply not cached.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/common/string_keyed.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/pubsub/outgoing.hpp"
#include "p2p/pubsub/rpc.hpp"

namespace p2p::pubsub {

class MessageCache {
 public:
  MessageCache(std::size_t historyLength, std::size_t gossipWindows, std::size_t maxBytes);

  // Kept under its ID; one without an ID is not kept.
  void put(SharedMessage message);
  const Message* get(ByteView id) const;
  // The message for an IWANT of `peer`, and how often that peer has now asked
  // for it (this request included).
  std::pair<SharedMessage, std::size_t> getForPeer(ByteView id, const PeerId& peer);
  // IDs of the messages in the gossip windows that carry `topic`.
  MessageIds gossipIds(const std::string& topic) const;
  // Starts a new window and forgets the oldest.
  void shift();

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    SharedMessage message;
    std::size_t size = 0;
    std::unordered_map<PeerId, std::size_t> asked;
  };

  std::size_t historyLength_;
  std::size_t gossipWindows_;
  std::size_t maxBytes_;
  std::size_t bytes_ = 0;
  StringKeyMap<Entry> entries_;
  std::deque<std::vector<std::string>> windows_;  // newest first; message IDs
};

}  // namespace p2p::pubsub
