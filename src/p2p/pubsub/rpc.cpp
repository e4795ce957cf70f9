/*
 * Turns RPC records into protobuf bytes, either whole or as frames under a size limit, and
 * implements the packed list that holds message IDs. Whole RPCs go through the generated protobuf
 * classes; framing instead encodes each entry separately, sizes it exactly and packs the pieces
 * greedily in order. Control entries gather in their own buffer, because they share one wrapping
 * field whose length must be known before it is written. Signing reuses the ordinary message
 * conversion, stopping before the signature and key.
 */
#include "p2p/pubsub/rpc.hpp"

#include <utility>

#include "p2p/multiformats/varint.hpp"
#include "p2p_pubsub.pb.h"

namespace p2p::pubsub {

namespace {

namespace pb = ::p2p_pubsub;

std::string asText(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

Bytes serialize(const google::protobuf::MessageLite& message) {
  // ByteSizeLong() must run first: it also caches the sizes the serializing call relies on.
  Bytes out(message.ByteSizeLong());
  if (!out.empty()) message.SerializeWithCachedSizesToArray(out.data());
  return out;
}

void toWire(const Message& from, pb::Message& to, bool withSignature) {
  if (from.from) to.set_from(asText(*from.from));
  if (from.data) to.set_data(asText(*from.data));
  if (from.seqno) to.set_seqno(asText(*from.seqno));
  for (const auto& topic : from.topics) to.add_topicids(topic);
  if (!withSignature) return;
  if (from.signature) to.set_signature(asText(*from.signature));
  if (from.key) to.set_key(asText(*from.key));
}

void toWire(const ControlPrune& from, pb::ControlPrune& to) {
  to.set_topicid(from.topic);
  for (const auto& peer : from.peers) {
    auto* info = to.add_peers();
    info->set_peerid(asText(peer.peerId));
    if (peer.signedPeerRecord) info->set_signedpeerrecord(asText(*peer.signedPeerRecord));
  }
  if (from.backoffSeconds) to.set_backoff(*from.backoffSeconds);
}

// One encoded part of an RPC with the field number it goes under.
struct Part {
  bool control = false;  // a ControlMessage field rather than an RPC field
  std::uint8_t tag = 0;  // field key byte (length-delimited)
  Bytes payload;
};

std::size_t fieldSize(std::size_t payload) {
  // One key byte holds field numbers up to 15. A 300-byte payload takes 1 + 2 + 300 = 303 bytes.
  // The result must match what appendField() writes, or frames could pass their limit.
  return 1 + varintSize(payload) + payload;
}

void appendField(Bytes& out, std::uint8_t tag, ByteView payload) {
  out.push_back(tag);
  appendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Field keys: field number << 3 | wire type 2 (length-delimited).
constexpr std::uint8_t kKey1 = 0x0a;
// A key's meaning depends on its level: 0x12 marks a message in the RPC but an IWANT in the
// control body.
constexpr std::uint8_t kKey2 = 0x12;
constexpr std::uint8_t kKey3 = 0x1a;
constexpr std::uint8_t kKey4 = 0x22;

// IHAVE and IWANT written directly, in the order and form protobuf writes
// them: built through the generated classes, each of the hundreds of IDs a
// heartbeat's gossip carries would be a string of its own, made and freed.
Bytes encodeIds(const std::string* topic, const MessageIds& ids) {
  // A null topic means IWANT; an empty but present one is still written, as a two-byte field.
  std::size_t size = topic != nullptr ? fieldSize(topic->size()) : 0;
  for (ByteView id : ids) size += fieldSize(id.size());
  Bytes out;
  out.reserve(size);
  if (topic != nullptr) {
    appendField(out, kKey1, ByteView(reinterpret_cast<const std::uint8_t*>(topic->data()),
                                     topic->size()));
  }
  const std::uint8_t idKey = topic != nullptr ? kKey2 : kKey1;
  for (ByteView id : ids) appendField(out, idKey, id);
  return out;
}

// Each entry becomes one part that is never divided, so an IHAVE travels with its whole ID list.
// The order here is the packing order, with messages last.
std::vector<Part> splitIntoParts(const Rpc& rpc) {
  std::vector<Part> parts;
  for (const auto& sub : rpc.subscriptions) {
    pb::RPC::SubOpts opts;
    opts.set_subscribe(sub.subscribe);
    opts.set_topicid(sub.topic);
    parts.push_back({false, kKey1, serialize(opts)});
  }
  for (const auto& ihave : rpc.control.ihave) {
    parts.push_back({true, kKey1, encodeIds(&ihave.topic, ihave.messageIds)});
  }
  for (const auto& iwant : rpc.control.iwant) {
    parts.push_back({true, kKey2, encodeIds(nullptr, iwant.messageIds)});
  }
  for (const auto& graft : rpc.control.graft) {
    pb::ControlGraft out;
    out.set_topicid(graft.topic);
    parts.push_back({true, kKey3, serialize(out)});
  }
  for (const auto& prune : rpc.control.prune) {
    pb::ControlPrune out;
    toWire(prune, out);
    parts.push_back({true, kKey4, serialize(out)});
  }
  for (const auto& message : rpc.messages) {
    pb::Message out;
    toWire(message, out, true);
    parts.push_back({false, kKey2, serialize(out)});
  }
  return parts;
}

// Frames being packed: RPC-level bytes and the control message's bytes kept
// apart, since the control parts are wrapped in one field at the end.
struct FrameDraft {
  Bytes direct;
  Bytes control;

  // Gives the finished frame's size, with the control wrapper recomputed because its length prefix
  // can grow: a 120-byte control body takes 122 bytes wrapped, and adding a 10-byte payload makes
  // it 132, taking 135.
  std::size_t sizeWith(const Part& part) const {
    const std::size_t added = fieldSize(part.payload.size());
    if (part.control) return direct.size() + fieldSize(control.size() + added);
    return direct.size() + added + (control.empty() ? 0 : fieldSize(control.size()));
  }
  void add(const Part& part) {
    appendField(part.control ? control : direct, part.tag, part.payload);
  }
  bool empty() const { return direct.empty() && control.empty(); }
  // Moves direct out but leaves control filled, so a draft must be replaced before it is used
  // again.
  Bytes finish() && {
    if (!control.empty()) appendField(direct, kKey3, control);
    return std::move(direct);
  }
};

}  // namespace

Bytes encodeMessage(const Message& message) {
  pb::Message out;
  toWire(message, out, true);
  return serialize(out);
}

Bytes encodeForSigning(const Message& message) {
  pb::Message out;
  toWire(message, out, false);
  return serialize(out);
}

Bytes encodeRpc(const Rpc& rpc) {
  pb::RPC out;
  for (const auto& sub : rpc.subscriptions) {
    auto* opts = out.add_subscriptions();
    opts->set_subscribe(sub.subscribe);
    opts->set_topicid(sub.topic);
  }
  for (const auto& message : rpc.messages) toWire(message, *out.add_publish(), true);
  // mutable_control() marks the field present, so calling it for nothing would write an empty
  // control message.
  if (!rpc.control.empty()) {
    auto* control = out.mutable_control();
    for (const auto& ihave : rpc.control.ihave) {
      auto* item = control->add_ihave();
      item->set_topicid(ihave.topic);
      for (ByteView id : ihave.messageIds) item->add_messageids(asText(id));
    }
    for (const auto& iwant : rpc.control.iwant) {
      auto* item = control->add_iwant();
      for (ByteView id : iwant.messageIds) item->add_messageids(asText(id));
    }
    for (const auto& graft : rpc.control.graft) control->add_graft()->set_topicid(graft.topic);
    for (const auto& prune : rpc.control.prune) toWire(prune, *control->add_prune());
  }
  return serialize(out);
}

std::vector<Bytes> encodeFrames(const Rpc& rpc, std::size_t limit, std::size_t* skipped) {
  std::vector<Bytes> frames;
  FrameDraft draft;
  std::size_t left = 0;
  for (const auto& part : splitIntoParts(rpc)) {
    // Tested against an empty draft, so an oversized part of any kind is counted and dropped
    // without closing the open frame.
    if (FrameDraft{}.sizeWith(part) > limit) {
      ++left;
      continue;
    }
    // The part fits alone, so an overflow here means the draft holds something and no empty frame
    // is pushed. With a limit of 1000, messages taking 400, 500 and 300 bytes as fields give
    // frames of 900 and 300.
    if (draft.sizeWith(part) > limit) {
      frames.push_back(std::move(draft).finish());
      draft = FrameDraft{};
    }
    draft.add(part);
  }
  if (!draft.empty()) frames.push_back(std::move(draft).finish());
  if (skipped != nullptr) *skipped = left;
  return frames;
}

}  // namespace p2p::pubsub

namespace p2p::pubsub {

MessageIds::MessageIds(std::initializer_list<Bytes> ids) {
  for (const auto& id : ids) push_back(id);
}

MessageIds::MessageIds(const std::vector<Bytes>& ids) {
  std::size_t total = 0;
  for (const auto& id : ids) total += id.size();
  reserve(ids.size(), total);
  for (const auto& id : ids) push_back(id);
}

void MessageIds::push_back(ByteView id) {
  bytes_.insert(bytes_.end(), id.begin(), id.end());
  // Only ends are stored: IDs of 3 and 5 bytes give 3 and 8, and an empty ID repeats the previous
  // end.
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

void MessageIds::reserve(std::size_t ids, std::size_t bytes) {
  ends_.reserve(ids);
  bytes_.reserve(bytes);
}

// Needs i below size(). The view points into bytes_, so a later push_back() that reallocates
// leaves it dangling.
ByteView MessageIds::operator[](std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return ByteView(bytes_.data() + begin, ends_[i] - begin);
}

std::vector<Bytes> MessageIds::toVector() const {
  std::vector<Bytes> out;
  out.reserve(size());
  for (ByteView id : *this) out.emplace_back(id.begin(), id.end());
  return out;
}

}  // namespace p2p::pubsub
