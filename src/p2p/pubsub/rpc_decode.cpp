// Reading an RPC from its wire bytes. It is the one decoder every byte a
// peer sends us passes through, and most of what arrives (copies of
// messages already seen, IHAVE lists) is looked at and dropped: so it reads
// the protobuf wire form itself, in place, with the rules of the protobuf
// decoders (unknown fields and fields of an unexpected wire type skipped,
// the last of a repeated singular field winning, a singular embedded message
// merged), and builds only what is kept.
#include <algorithm>
#include <array>
#include <optional>

#include "p2p/common/protobuf_wire.hpp"
#include "p2p/pubsub/rpc.hpp"

namespace p2p::pubsub {

namespace {

using ::p2p::wire::Reader;
using ::p2p::wire::Tag;

// What the peer learns of a malformed RPC: nothing more specific.
Error malformed() { return makeError("malformed pubsub RPC"); }

std::string textOf(ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Calls `known(number, reader)` for each length-delimited field of `bytes`
// and `varint(number, value)` for each varint field; anything else, and
// fields either leaves alone (returns false), is skipped.
template <typename Known, typename Varint>
Status readFields(ByteView bytes, Known&& known, Varint&& varint) {
  Reader in(bytes);
  while (!in.atEnd()) {
    auto tag = in.readTag();
    if (!tag || tag->wireType == ::p2p::wire::kEndGroup) return malformed();
    if (tag->wireType == ::p2p::wire::kLengthDelimited) {
      auto value = in.readLengthDelimited();
      if (!value) return malformed();
      auto taken = known(tag->number, *value);
      if (!taken) return taken.error();
      continue;
    }
    if (tag->wireType == ::p2p::wire::kVarint) {
      auto value = in.readVarint();
      if (!value) return malformed();
      varint(tag->number, *value);
      continue;
    }
    if (!in.skipValue(*tag)) return malformed();
  }
  return {};
}

template <typename Known>
Status readBytesFields(ByteView bytes, Known&& known) {
  return readFields(bytes, std::forward<Known>(known), [](std::uint32_t, std::uint64_t) {});
}

// A Message as views into the RPC's bytes.
struct MessageView {
  std::optional<ByteView> from, data, seqno, signature, key;
  std::vector<ByteView> topics;
};

Result<MessageView> readMessage(ByteView bytes) {
  MessageView view;
  auto read = readBytesFields(bytes, [&](std::uint32_t number, ByteView value) -> Status {
    switch (number) {
      case 1: view.from = value; break;
      case 2: view.data = value; break;
      case 3: view.seqno = value; break;
      case 4: view.topics.push_back(value); break;
      case 5: view.signature = value; break;
      case 6: view.key = value; break;
      default: break;
    }
    return {};
  });
  if (!read) return read.error();
  return view;
}

std::optional<Bytes> owned(const std::optional<ByteView>& view) {
  if (!view) return std::nullopt;
  return Bytes(view->begin(), view->end());
}

Message materialize(const MessageView& view) {
  Message message;
  message.from = owned(view.from);
  message.data = owned(view.data);
  message.seqno = owned(view.seqno);
  message.topics.reserve(view.topics.size());
  for (ByteView topic : view.topics) message.topics.push_back(textOf(topic));
  message.signature = owned(view.signature);
  message.key = owned(view.key);
  return message;
}

// Whether `keep` takes the message, asked with its ID built in place.
bool kept(const MessageView& view, const MessageFilter& keep) {
  if (!keep || !view.from || !view.seqno) return true;
  std::array<std::uint8_t, 128> local;
  Bytes large;
  const std::size_t size = view.from->size() + view.seqno->size();
  std::uint8_t* id = local.data();
  if (size > local.size()) {
    large.resize(size);
    id = large.data();
  }
  std::copy(view.from->begin(), view.from->end(), id);
  std::copy(view.seqno->begin(), view.seqno->end(), id + view.from->size());
  return keep(ByteView(id, size));
}

Result<SubOpts> readSubOpts(ByteView bytes) {
  SubOpts sub;
  auto read = readFields(
      bytes,
      [&](std::uint32_t number, ByteView value) -> Status {
        if (number == 2) sub.topic = textOf(value);
        return {};
      },
      [&](std::uint32_t number, std::uint64_t value) {
        if (number == 1) sub.subscribe = value != 0;
      });
  if (!read) return read.error();
  return sub;
}

// The IDs of an IHAVE (field 2) or IWANT (field 1), and an IHAVE's topic.
Status readIds(ByteView bytes, std::uint32_t idsField, MessageIds& ids, std::string* topic) {
  return readBytesFields(bytes, [&](std::uint32_t number, ByteView value) -> Status {
    if (number == idsField) {
      ids.push_back(value);
    } else if (topic != nullptr && number == 1) {
      *topic = textOf(value);
    }
    return {};
  });
}

Result<PeerInfo> readPeerInfo(ByteView bytes) {
  PeerInfo info;
  auto read = readBytesFields(bytes, [&](std::uint32_t number, ByteView value) -> Status {
    if (number == 1) info.peerId.assign(value.begin(), value.end());
    if (number == 2) info.signedPeerRecord = Bytes(value.begin(), value.end());
    return {};
  });
  if (!read) return read.error();
  return info;
}

Result<ControlPrune> readPrune(ByteView bytes) {
  ControlPrune prune;
  auto read = readFields(
      bytes,
      [&](std::uint32_t number, ByteView value) -> Status {
        if (number == 1) prune.topic = textOf(value);
        if (number == 2) {
          auto info = readPeerInfo(value);
          if (!info) return info.error();
          prune.peers.push_back(std::move(*info));
        }
        return {};
      },
      [&](std::uint32_t number, std::uint64_t value) {
        if (number == 3) prune.backoffSeconds = value;
      });
  if (!read) return read.error();
  return prune;
}

// Appends what one control field holds: several are merged, as protobuf
// merges a singular message field that comes more than once.
Status readControl(ByteView bytes, ControlMessage& control) {
  return readBytesFields(bytes, [&](std::uint32_t number, ByteView value) -> Status {
    switch (number) {
      case 1: {
        ControlIHave ihave;
        if (auto read = readIds(value, 2, ihave.messageIds, &ihave.topic); !read) return read;
        control.ihave.push_back(std::move(ihave));
        return {};
      }
      case 2: {
        ControlIWant iwant;
        if (auto read = readIds(value, 1, iwant.messageIds, nullptr); !read) return read;
        control.iwant.push_back(std::move(iwant));
        return {};
      }
      case 3: {
        ControlGraft graft;
        auto read = readBytesFields(value, [&](std::uint32_t field, ByteView topic) -> Status {
          if (field == 1) graft.topic = textOf(topic);
          return {};
        });
        if (!read) return read;
        control.graft.push_back(std::move(graft));
        return {};
      }
      case 4: {
        auto prune = readPrune(value);
        if (!prune) return prune.error();
        control.prune.push_back(std::move(*prune));
        return {};
      }
      default:
        return {};
    }
  });
}

}  // namespace

Result<Rpc> decodeRpc(ByteView bytes, const MessageFilter& keep) {
  if (bytes.size() > kMaxRpcSize) return makeError("pubsub RPC larger than 1 MiB");
  Rpc rpc;
  auto read = readBytesFields(bytes, [&](std::uint32_t number, ByteView value) -> Status {
    switch (number) {
      case 1: {
        auto sub = readSubOpts(value);
        if (!sub) return sub.error();
        rpc.subscriptions.push_back(std::move(*sub));
        return {};
      }
      case 2: {
        auto message = readMessage(value);
        if (!message) return message.error();
        if (kept(*message, keep)) rpc.messages.push_back(materialize(*message));
        return {};
      }
      case 3:
        return readControl(value, rpc.control);
      default:
        return {};
    }
  });
  if (!read) return read.error();
  return rpc;
}

}  // namespace p2p::pubsub
