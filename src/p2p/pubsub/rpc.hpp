// The pubsub RPC as plain records, and its protobuf wire form. Peers send it
// as unsigned-varint length-prefixed frames; one frame holds one RPC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p::pubsub {

// Largest RPC (the protobuf bytes of one frame) we send or accept.
inline constexpr std::size_t kMaxRpcSize = 1024 * 1024;

struct Message {
  std::optional<Bytes> from;  // the author's peer ID bytes
  std::optional<Bytes> data;
  std::optional<Bytes> seqno;
  std::vector<std::string> topics;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;  // the author's PublicKey record, when its ID does not embed it

  friend bool operator==(const Message&, const Message&) = default;
};

struct SubOpts {
  bool subscribe = false;
  std::string topic;
  friend bool operator==(const SubOpts&, const SubOpts&) = default;
};

// Message IDs end to end in one buffer: an IHAVE of thousands of IDs costs
// two allocations, not one an ID. Iterating yields each ID as a view.
class MessageIds {
 public:
  MessageIds() = default;
  MessageIds(std::initializer_list<Bytes> ids);
  MessageIds(const std::vector<Bytes>& ids);  // not explicit: a vector of IDs is one

  void push_back(ByteView id);
  void reserve(std::size_t ids, std::size_t bytes);
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  ByteView operator[](std::size_t i) const;
  std::vector<Bytes> toVector() const;

  class const_iterator {
   public:
    using value_type = ByteView;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const MessageIds* ids, std::size_t index) : ids_(ids), index_(index) {}
    ByteView operator*() const { return (*ids_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const MessageIds* ids_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  friend bool operator==(const MessageIds&, const MessageIds&) = default;
  friend bool operator==(const MessageIds& ids, const std::vector<Bytes>& vector) {
    return ids.toVector() == vector;
  }

 private:
  Bytes bytes_;
  std::vector<std::uint32_t> ends_;  // where each ID ends in bytes_
};

struct ControlIHave {
  std::string topic;
  MessageIds messageIds;
  friend bool operator==(const ControlIHave&, const ControlIHave&) = default;
};

struct ControlIWant {
  MessageIds messageIds;
  friend bool operator==(const ControlIWant&, const ControlIWant&) = default;
};

struct ControlGraft {
  std::string topic;
  friend bool operator==(const ControlGraft&, const ControlGraft&) = default;
};

struct PeerInfo {
  Bytes peerId;
  std::optional<Bytes> signedPeerRecord;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct ControlPrune {
  std::string topic;
  std::vector<PeerInfo> peers;                  // peer exchange (v1.1)
  std::optional<std::uint64_t> backoffSeconds;  // v1.1
  friend bool operator==(const ControlPrune&, const ControlPrune&) = default;
};

struct ControlMessage {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;

  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> messages;
  ControlMessage control;

  bool empty() const { return subscriptions.empty() && messages.empty() && control.empty(); }
  friend bool operator==(const Rpc&, const Rpc&) = default;
};

Bytes encodeRpc(const Rpc& rpc);
// Chooses by message ID (from bytes followed by seqno bytes) which messages
// of an RPC are decoded: one it turns down is left out of the result. A
// message without from or seqno is decoded whatever it would say.
using MessageFilter = std::function<bool(ByteView messageId)>;
// Fails on malformed protobuf or input above kMaxRpcSize.
Result<Rpc> decodeRpc(ByteView bytes, const MessageFilter& keep = {});

// The protobuf bytes of one Message (all fields it carries).
Bytes encodeMessage(const Message& message);
// The bytes a signature covers: the message re-encoded with only from, data,
// seqno and topicIDs (those present, in that field order).
Bytes encodeForSigning(const Message& message);

// Splits an RPC into frames of at most `limit` bytes each: subscriptions and
// control go in the first, messages as many per frame as fit. A message that
// fits no frame on its own is left out (and counted in `skipped`).
std::vector<Bytes> encodeFrames(const Rpc& rpc, std::size_t limit, std::size_t* skipped = nullptr);

}  // namespace p2p::pubsub
