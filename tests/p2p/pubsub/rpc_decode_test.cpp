// Our RPC decoder against the protobuf library's parse of the same bytes:
// whatever the library takes, we take with the same fields; what it refuses,
// we refuse. Hand-made edge cases, then valid RPCs cut, spliced and flipped
// at random.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "p2p/common/protobuf_wire.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/pubsub/rpc.hpp"
#include "p2p_pubsub.pb.h"

namespace p2p::pubsub {
namespace {

namespace pb = ::p2p_pubsub;

// Holds decodeRpc to the protobuf library: the same bytes go through both, and they must agree on
// acceptance and, when accepted, on the decoded records. The library's result is first copied into
// our own record types so that the two can be compared directly. Inputs come from a table of
// hand-built encodings and from seeded random RPCs that are damaged after encoding. The last test
// leaves the library aside and checks which messages the ID filter is asked about and which it
// removes.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The library's getter returns an empty string for an unset field, so only the has flag tells an
// absent field from one that is present but empty.
std::optional<Bytes> optionalBytes(bool has, const std::string& text) {
  return has ? std::optional<Bytes>(bytesOf(text)) : std::nullopt;
}

// The library's reading of `bytes`, in our records; empty when it refuses.
std::optional<Rpc> libraryDecode(ByteView bytes) {
  pb::RPC in;
  // A refusal becomes nullopt, which keeps it apart from the empty RPC that zero bytes decode to.
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  Rpc rpc;
  for (const auto& sub : in.subscriptions()) rpc.subscriptions.push_back({sub.subscribe(), sub.topicid()});
  for (const auto& m : in.publish()) {
    Message message;
    message.from = optionalBytes(m.has_from(), m.from());
    message.data = optionalBytes(m.has_data(), m.data());
    message.seqno = optionalBytes(m.has_seqno(), m.seqno());
    message.topics.assign(m.topicids().begin(), m.topicids().end());
    message.signature = optionalBytes(m.has_signature(), m.signature());
    message.key = optionalBytes(m.has_key(), m.key());
    rpc.messages.push_back(std::move(message));
  }
  // With no control field set, this is the library's default instance and the loops below add
  // nothing.
  const auto& c = in.control();
  for (const auto& ihave : c.ihave()) {
    ControlIHave item{ihave.topicid(), {}};
    for (const auto& id : ihave.messageids()) item.messageIds.push_back(asBytes(id));
    rpc.control.ihave.push_back(std::move(item));
  }
  for (const auto& iwant : c.iwant()) {
    ControlIWant item;
    for (const auto& id : iwant.messageids()) item.messageIds.push_back(asBytes(id));
    rpc.control.iwant.push_back(std::move(item));
  }
  for (const auto& graft : c.graft()) rpc.control.graft.push_back({graft.topicid()});
  for (const auto& prune : c.prune()) {
    ControlPrune item{prune.topicid(), {}, std::nullopt};
    for (const auto& peer : prune.peers()) {
      item.peers.push_back({bytesOf(peer.peerid()),
                            optionalBytes(peer.has_signedpeerrecord(), peer.signedpeerrecord())});
    }
    // Without the has check, a missing back-off would read as 0 and look the same as one sent as
    // 0.
    if (prune.has_backoff()) item.backoffSeconds = prune.backoff();
    rpc.control.prune.push_back(std::move(item));
  }
  return rpc;
}

void expectSameAsLibrary(const Bytes& bytes) {
  const auto library = libraryDecode(bytes);
  const auto ours = decodeRpc(bytes);
  // This must come before the comparison, since it guarantees that ours holds a value whenever the
  // library's does. On failure it leaves only this helper, so callers carry on unless they check
  // for themselves. The hex dump lets the failing input be replayed.
  ASSERT_EQ(library.has_value(), ours.ok()) << toHex(bytes) << (ours ? "" : ": " + ours.message());
  if (library) {
    EXPECT_EQ(*ours, *library) << toHex(bytes);
  }
}

// Strings, byte fields and nested messages share the length-delimited wire type, so calls can be
// nested to build a message inside a message.
Bytes field(std::uint32_t number, ByteView value) {
  Bytes out;
  wire::appendLengthDelimited(out, number, value);
  return out;
}
// For example, field 1 with 300 gives 0x08 0xac 0x02: the tag, then the low seven bits with the
// continuation bit set, then the rest.
Bytes varintField(std::uint32_t number, std::uint64_t value) {
  Bytes out;
  wire::appendTag(out, number, wire::kVarint);
  wire::appendVarint(out, value);
  return out;
}
// Protobuf fields simply follow one another, so joining encoded fields gives a longer message, and
// repeated or conflicting fields can be set up this way.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(RpcDecode, EdgeCasesReadAsTheLibraryReadsThem) {
  const Bytes message = join({field(1, toBytes("author")), field(3, Bytes(8, 1)),
                              field(4, toBytes("t")), field(4, toBytes("u"))});
  // This is the content of a control record, so it needs one more field 3 around it to become part
  // of an RPC.
  const Bytes graft = field(3, field(1, toBytes("t")));
  // No entry states its expected outcome; the library decides it. The raw bytes are tags: 0x51 and
  // 0x5d open fixed values of 8 and 4 bytes, while 0x6b and 0x6c open and close group 13 (13 * 8 +
  // 3 and + 4). In the truncated length, 0x12 0x05 promises 5 bytes and one follows.
  const std::vector<std::pair<const char*, Bytes>> cases{
      {"empty", {}},
      {"a message", field(2, message)},
      {"the last of a repeated singular field wins",
       field(2, join({message, field(1, toBytes("second author"))}))},
      {"known field of another wire type is skipped",
       join({field(2, join({varintField(1, 7), message})), varintField(2, 1)})},
      {"subscribe as any non-zero varint", field(1, join({varintField(1, 300), field(2, toBytes("t"))}))},
      {"control twice is merged", join({field(3, graft), field(3, field(1, field(1, toBytes("t"))))})},
      {"ihave and iwant IDs", field(3, join({field(1, join({field(1, toBytes("t")), field(2, Bytes{1}),
                                                            field(2, Bytes{})})),
                                             field(2, field(1, Bytes{2, 3}))}))},
      {"prune with peers and back-off",
       field(3, field(4, join({field(1, toBytes("t")), field(2, field(1, Bytes{7})),
                               field(2, join({field(1, Bytes{8}), field(2, Bytes{9})})),
                               varintField(3, 60)})))},
      {"unknown fields of every wire type",
       join({varintField(9, 1), Bytes{0x51, 1, 2, 3, 4, 5, 6, 7, 8}, Bytes{0x5d, 1, 2, 3, 4},
             field(12, Bytes{1}), Bytes{0x6b, 0x08, 0x01, 0x6c}, field(2, message)})},
      {"truncated length", Bytes{0x12, 0x05, 0x0a}},
      {"truncated varint", Bytes{0x08, 0x80}},
      {"reserved wire type", Bytes{0x0e}},
      {"field number zero", Bytes{0x02, 0x00}},
      {"stray end group", Bytes{0x0c}},
      {"stray end group inside a message", field(2, Bytes{0x0c})},
      {"group not closed", Bytes{0x6b, 0x08, 0x01}},
      {"varint of eleven bytes", join({Bytes{0x48}, Bytes(10, 0xff), Bytes{0x01}})},
      {"bad bytes inside an IHAVE", field(3, field(1, Bytes{0x12, 0x09}))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    expectSameAsLibrary(bytes);
  }
}

Rpc randomRpc(std::mt19937& rng) {
  auto text = [&] { return std::string(rng() % 5, static_cast<char>('a' + rng() % 3)); };
  // Lengths run from 0 to 11, so a field can be present yet empty, which must not decode as
  // absent.
  auto bytes = [&] { return Bytes(rng() % 12, static_cast<std::uint8_t>(rng())); };
  Rpc rpc;
  for (auto n = rng() % 3; n > 0; --n) rpc.subscriptions.push_back({rng() % 2 == 0, text()});
  for (auto n = rng() % 3; n > 0; --n) {
    Message m;
    // Each optional field is left out about one time in four, so many mixes of present and absent
    // fields occur.
    if (rng() % 4) m.from = bytes();
    if (rng() % 4) m.data = bytes();
    if (rng() % 4) m.seqno = encodeSeqno(rng());
    for (auto t = rng() % 3; t > 0; --t) m.topics.push_back(text());
    if (rng() % 4) m.signature = bytes();
    if (rng() % 4) m.key = bytes();
    rpc.messages.push_back(std::move(m));
  }
  for (auto n = rng() % 2; n > 0; --n) rpc.control.ihave.push_back({text(), {bytes(), bytes()}});
  for (auto n = rng() % 2; n > 0; --n) rpc.control.iwant.push_back({{bytes()}});
  for (auto n = rng() % 2; n > 0; --n) rpc.control.graft.push_back({text()});
  for (auto n = rng() % 2; n > 0; --n) {
    // The back-off is set in both cases, so an explicit 0 has to survive as a value.
    rpc.control.prune.push_back({text(), {{bytes(), std::nullopt}}, rng() % 2 ? 60 : 0});
  }
  return rpc;
}

TEST(RpcDecode, DamagedRpcsReadAsTheLibraryReadsThem) {
  // The fixed seed repeats the same sequence of RPCs and damage on each run, so a failing round
  // can be reproduced.
  std::mt19937 rng(20270104);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = encodeRpc(randomRpc(rng));
    switch (rng() % 4) {
      case 0:  // cut short
        // The remainder is below the current size, so at least one byte goes. The empty check
        // avoids a remainder by zero, since a random RPC may encode to nothing.
        bytes.resize(bytes.empty() ? 0 : rng() % bytes.size());
        break;
      case 1:  // a byte changed
        if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 2: {  // another RPC's bytes spliced in
        const Bytes other = encodeRpc(randomRpc(rng));
        // The position may fall inside a field, so the inserted bytes can be taken for field
        // content and shift what the lengths after them cover.
        bytes.insert(bytes.begin() + static_cast<long>(bytes.empty() ? 0 : rng() % bytes.size()),
                     other.begin(), other.end());
        break;
      }
      default:  // as encoded
        break;
    }
    expectSameAsLibrary(bytes);
    // The helper's failed assertion does not end this loop, so without the return later rounds
    // would go on adding failures.
    if (HasFailure()) return;
  }
}

TEST(RpcDecode, TheFilterLeavesOutTheMessagesItTurnsDown) {
  Message seen;
  seen.from = toBytes("author");
  seen.seqno = encodeSeqno(1);
  // Only the sequence number differs from the seen message, so the two get separate IDs only
  // because it is part of the ID.
  Message fresh = seen;
  fresh.seqno = encodeSeqno(2);
  Message anonymous;  // no ID: always decoded
  anonymous.data = toBytes("x");
  const Rpc rpc{{}, {seen, fresh, anonymous}, {}};
  std::vector<Bytes> asked;
  auto decoded = decodeRpc(encodeRpc(rpc), [&](ByteView id) {
    // The ID is copied, so the list does not depend on how long the view handed to the filter
    // stays valid.
    asked.emplace_back(id.begin(), id.end());
    return Bytes(id.begin(), id.end()) != messageId(seen);
  });
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  // The filter must be asked once per message that has an ID, in wire order, and not at all for
  // the anonymous one. Returning false for the seen ID drops that message alone.
  EXPECT_EQ(asked, (std::vector<Bytes>{messageId(seen), messageId(fresh)}));
  EXPECT_EQ(decoded->messages, (std::vector<Message>{fresh, anonymous}));
}

}  // namespace
}  // namespace p2p::pubsub
