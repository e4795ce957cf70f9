#include "p2p/pubsub/rpc.hpp"

#include <google/protobuf/arena.h>

#include <array>
#include <utility>

#include "p2p/multiformats/varint.hpp"
#include "p2p_pubsub.pb.h"

namespace p2p::pubsub {

namespace {

namespace wire = ::p2p_pubsub;

std::string asText(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}
Bytes asBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes serialize(const google::protobuf::MessageLite& message) {
  Bytes out(message.ByteSizeLong());
  if (!out.empty()) message.SerializeWithCachedSizesToArray(out.data());
  return out;
}

void toWire(const Message& from, wire::Message& to, bool withSignature) {
  if (from.from) to.set_from(asText(*from.from));
  if (from.data) to.set_data(asText(*from.data));
  if (from.seqno) to.set_seqno(asText(*from.seqno));
  for (const auto& topic : from.topics) to.add_topicids(topic);
  if (!withSignature) return;
  if (from.signature) to.set_signature(asText(*from.signature));
  if (from.key) to.set_key(asText(*from.key));
}

Message fromWire(const wire::Message& from) {
  Message to;
  if (from.has_from()) to.from = asBytes(from.from());
  if (from.has_data()) to.data = asBytes(from.data());
  if (from.has_seqno()) to.seqno = asBytes(from.seqno());
  to.topics.assign(from.topicids().begin(), from.topicids().end());
  if (from.has_signature()) to.signature = asBytes(from.signature());
  if (from.has_key()) to.key = asBytes(from.key());
  return to;
}

void toWire(const ControlPrune& from, wire::ControlPrune& to) {
  to.set_topicid(from.topic);
  for (const auto& peer : from.peers) {
    auto* info = to.add_peers();
    info->set_peerid(asText(peer.peerId));
    if (peer.signedPeerRecord) info->set_signedpeerrecord(asText(*peer.signedPeerRecord));
  }
  if (from.backoffSeconds) to.set_backoff(*from.backoffSeconds);
}

ControlPrune fromWire(const wire::ControlPrune& from) {
  ControlPrune to;
  to.topic = from.topicid();
  for (const auto& info : from.peers()) {
    PeerInfo peer{asBytes(info.peerid()), std::nullopt};
    if (info.has_signedpeerrecord()) peer.signedPeerRecord = asBytes(info.signedpeerrecord());
    to.peers.push_back(std::move(peer));
  }
  if (from.has_backoff()) to.backoffSeconds = from.backoff();
  return to;
}

// One encoded part of an RPC with the field number it goes under.
struct Part {
  bool control = false;  // a ControlMessage field rather than an RPC field
  std::uint8_t tag = 0;  // field key byte (length-delimited)
  Bytes payload;
};

std::size_t fieldSize(std::size_t payload) {
  return 1 + encodeVarint(payload).size() + payload;
}

void appendField(Bytes& out, std::uint8_t tag, ByteView payload) {
  out.push_back(tag);
  appendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Field keys: field number << 3 | wire type 2 (length-delimited).
constexpr std::uint8_t kKey1 = 0x0a;
constexpr std::uint8_t kKey2 = 0x12;
constexpr std::uint8_t kKey3 = 0x1a;
constexpr std::uint8_t kKey4 = 0x22;

std::vector<Part> splitIntoParts(const Rpc& rpc) {
  std::vector<Part> parts;
  for (const auto& sub : rpc.subscriptions) {
    wire::RPC::SubOpts opts;
    opts.set_subscribe(sub.subscribe);
    opts.set_topicid(sub.topic);
    parts.push_back({false, kKey1, serialize(opts)});
  }
  for (const auto& ihave : rpc.control.ihave) {
    wire::ControlIHave out;
    out.set_topicid(ihave.topic);
    for (const auto& id : ihave.messageIds) out.add_messageids(asText(id));
    parts.push_back({true, kKey1, serialize(out)});
  }
  for (const auto& iwant : rpc.control.iwant) {
    wire::ControlIWant out;
    for (const auto& id : iwant.messageIds) out.add_messageids(asText(id));
    parts.push_back({true, kKey2, serialize(out)});
  }
  for (const auto& graft : rpc.control.graft) {
    wire::ControlGraft out;
    out.set_topicid(graft.topic);
    parts.push_back({true, kKey3, serialize(out)});
  }
  for (const auto& prune : rpc.control.prune) {
    wire::ControlPrune out;
    toWire(prune, out);
    parts.push_back({true, kKey4, serialize(out)});
  }
  for (const auto& message : rpc.messages) {
    wire::Message out;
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

  std::size_t sizeWith(const Part& part) const {
    const std::size_t added = fieldSize(part.payload.size());
    if (part.control) return direct.size() + fieldSize(control.size() + added);
    return direct.size() + added + (control.empty() ? 0 : fieldSize(control.size()));
  }
  void add(const Part& part) {
    appendField(part.control ? control : direct, part.tag, part.payload);
  }
  bool empty() const { return direct.empty() && control.empty(); }
  Bytes finish() && {
    if (!control.empty()) appendField(direct, kKey3, control);
    return std::move(direct);
  }
};

}  // namespace

Bytes encodeMessage(const Message& message) {
  wire::Message out;
  toWire(message, out, true);
  return serialize(out);
}

Bytes encodeForSigning(const Message& message) {
  wire::Message out;
  toWire(message, out, false);
  return serialize(out);
}

Bytes encodeRpc(const Rpc& rpc) {
  wire::RPC out;
  for (const auto& sub : rpc.subscriptions) {
    auto* opts = out.add_subscriptions();
    opts->set_subscribe(sub.subscribe);
    opts->set_topicid(sub.topic);
  }
  for (const auto& message : rpc.messages) toWire(message, *out.add_publish(), true);
  if (!rpc.control.empty()) {
    auto* control = out.mutable_control();
    for (const auto& ihave : rpc.control.ihave) {
      auto* item = control->add_ihave();
      item->set_topicid(ihave.topic);
      for (const auto& id : ihave.messageIds) item->add_messageids(asText(id));
    }
    for (const auto& iwant : rpc.control.iwant) {
      auto* item = control->add_iwant();
      for (const auto& id : iwant.messageIds) item->add_messageids(asText(id));
    }
    for (const auto& graft : rpc.control.graft) control->add_graft()->set_topicid(graft.topic);
    for (const auto& prune : rpc.control.prune) toWire(prune, *control->add_prune());
  }
  return serialize(out);
}

namespace {

// Whether `keep` takes the message, asked with its ID built in place.
bool kept(const wire::Message& message, const MessageFilter& keep) {
  if (!keep || !message.has_from() || !message.has_seqno()) return true;
  const std::string& from = message.from();
  const std::string& seqno = message.seqno();
  std::array<std::uint8_t, 128> local;
  Bytes large;
  std::uint8_t* id = local.data();
  const std::size_t size = from.size() + seqno.size();
  if (size > local.size()) {
    large.resize(size);
    id = large.data();
  }
  std::copy(from.begin(), from.end(), id);
  std::copy(seqno.begin(), seqno.end(), id + from.size());
  return keep(ByteView(id, size));
}

// Parsing allocates every field on the arena, which starts in a block of
// its own: most RPCs need no allocation of their own to be read.
constexpr std::size_t kArenaStart = 32 * 1024;

}  // namespace

Result<Rpc> decodeRpc(ByteView bytes, const MessageFilter& keep) {
  if (bytes.size() > kMaxRpcSize) return makeError("pubsub RPC larger than 1 MiB");
  alignas(std::max_align_t) static thread_local std::array<char, kArenaStart> block;
  google::protobuf::ArenaOptions options;
  options.initial_block = block.data();
  options.initial_block_size = block.size();
  google::protobuf::Arena arena(options);
  auto& in = *google::protobuf::Arena::CreateMessage<wire::RPC>(&arena);
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return makeError("malformed pubsub RPC");
  }
  Rpc rpc;
  rpc.subscriptions.reserve(static_cast<std::size_t>(in.subscriptions_size()));
  for (const auto& opts : in.subscriptions()) {
    rpc.subscriptions.push_back(SubOpts{opts.subscribe(), opts.topicid()});
  }
  for (const auto& message : in.publish()) {
    if (kept(message, keep)) rpc.messages.push_back(fromWire(message));
  }
  if (in.has_control()) {
    const auto& control = in.control();
    for (const auto& ihave : control.ihave()) {
      ControlIHave item{ihave.topicid(), {}};
      item.messageIds.reserve(static_cast<std::size_t>(ihave.messageids_size()));
      for (const auto& id : ihave.messageids()) item.messageIds.push_back(asBytes(id));
      rpc.control.ihave.push_back(std::move(item));
    }
    for (const auto& iwant : control.iwant()) {
      ControlIWant item;
      for (const auto& id : iwant.messageids()) item.messageIds.push_back(asBytes(id));
      rpc.control.iwant.push_back(std::move(item));
    }
    for (const auto& graft : control.graft()) rpc.control.graft.push_back({graft.topicid()});
    for (const auto& prune : control.prune()) rpc.control.prune.push_back(fromWire(prune));
  }
  return rpc;
}

std::vector<Bytes> encodeFrames(const Rpc& rpc, std::size_t limit, std::size_t* skipped) {
  std::vector<Bytes> frames;
  FrameDraft draft;
  std::size_t left = 0;
  for (const auto& part : splitIntoParts(rpc)) {
    if (FrameDraft{}.sizeWith(part) > limit) {
      ++left;
      continue;
    }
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
