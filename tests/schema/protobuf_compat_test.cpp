// chat.proto against our records and codec, with the protobuf library as the
// reference: the schema file declares exactly the fields the codec knows, and
// the library reads and writes the same bytes as our codec.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "schema/codec.hpp"
#include "schema/support.hpp"
#include "p2p/common/protobuf_wire.hpp"

namespace mirl {
namespace {

namespace pb = google::protobuf;
using test::hex;

// Loads the compiled schema once for the whole suite and keeps it in static members, because
// SetUpTestSuite runs without a test object. The pool owns file_, and the factory builds message
// classes at run time from the pool's descriptors.
class ChatSchema : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(CHAT_DESCRIPTOR_PATH, std::ios::binary);
    pb::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromIstream(&in)) << CHAT_DESCRIPTOR_PATH;
    // BuildFile needs the imports of a file to be in the pool already; a set of exactly one file
    // has none to add first.
    ASSERT_EQ(set.file_size(), 1);
    pool_ = std::make_unique<pb::DescriptorPool>();
    // BuildFile returns null for a descriptor it rejects. The result belongs to the pool and must
    // not be deleted.
    file_ = pool_->BuildFile(set.file(0));
    ASSERT_NE(file_, nullptr);
    factory_ = std::make_unique<pb::DynamicMessageFactory>(pool_.get());
  }

  // The library's parse and re-serialisation of `data`.
  static std::string libraryReencode(const p2p::Bytes& data) {
    const pb::Descriptor* request = pool_->FindMessageTypeByName("main.Request");
    std::unique_ptr<pb::Message> message(factory_->GetPrototype(request)->New());
    // The partial forms of parse and serialise skip the check for required fields, so only the
    // wire format can make this fail. The library takes the size as an int.
    if (!message->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
      // This text is not hexadecimal, so it cannot match an encoding by accident.
      return "library parse failed";
    }
    // The library writes known fields by number and unknown ones after them, which is the order
    // our encoder is held to.
    const std::string out = message->SerializePartialAsString();
    return p2p::toHex(p2p::asBytes(out));
  }

  static std::unique_ptr<pb::DescriptorPool> pool_;
  static const pb::FileDescriptor* file_;
  static std::unique_ptr<pb::DynamicMessageFactory> factory_;
};

// Statics of one source file are destroyed in reverse order of definition, so factory_ goes before
// the pool_ it works on. Keep this order.
std::unique_ptr<pb::DescriptorPool> ChatSchema::pool_;
const pb::FileDescriptor* ChatSchema::file_ = nullptr;
std::unique_ptr<pb::DynamicMessageFactory> ChatSchema::factory_;

struct ExpectedField {
  const char* fullName;
  int number;
  pb::FieldDescriptor::Label label;
  pb::FieldDescriptor::Type type;
  const char* messageType;  // for message and enum fields
};

TEST_F(ChatSchema, DeclaresExactlyTheseMessagesAndFields) {
  EXPECT_EQ(file_->name(), "chat.proto");
  EXPECT_EQ(file_->package(), "main");
  EXPECT_EQ(file_->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file_->dependency_count(), 0);

  using F = pb::FieldDescriptor;
  // In declaration order; NodeInfo declares id before iP.
  const std::vector<ExpectedField> expected = {
      {"main.Request.type", 1, F::LABEL_REQUIRED, F::TYPE_ENUM, "main.Request.Type"},
      {"main.Request.sendMessage", 2, F::LABEL_OPTIONAL, F::TYPE_MESSAGE, "main.SendMessage"},
      {"main.Request.updatePeer", 3, F::LABEL_OPTIONAL, F::TYPE_MESSAGE, "main.UpdatePeer"},
      {"main.Request.requestAppNode", 4, F::LABEL_OPTIONAL, F::TYPE_MESSAGE, "main.RequestAppNode"},
      {"main.Request.responseAppNode", 5, F::LABEL_OPTIONAL, F::TYPE_MESSAGE,
       "main.ResponseAppNode"},
      {"main.Request.discoverNode", 6, F::LABEL_OPTIONAL, F::TYPE_MESSAGE, "main.NodeInfo"},
      {"main.Request.discoverNodeResponse", 7, F::LABEL_OPTIONAL, F::TYPE_MESSAGE, "main.NodeInfo"},
      {"main.SendMessage.data", 1, F::LABEL_REQUIRED, F::TYPE_BYTES, ""},
      {"main.SendMessage.created", 2, F::LABEL_REQUIRED, F::TYPE_INT64, ""},
      {"main.SendMessage.id", 3, F::LABEL_REQUIRED, F::TYPE_BYTES, ""},
      {"main.UpdatePeer.userHandle", 1, F::LABEL_OPTIONAL, F::TYPE_BYTES, ""},
      {"main.RequestAppNode.appId", 1, F::LABEL_REQUIRED, F::TYPE_BYTES, ""},
      {"main.ResponseAppNode.appId", 1, F::LABEL_REQUIRED, F::TYPE_BYTES, ""},
      {"main.ResponseAppNode.iP", 2, F::LABEL_REQUIRED, F::TYPE_BYTES, ""},
      {"main.ResponseAppNode.sessionTimestamp", 3, F::LABEL_REQUIRED, F::TYPE_BYTES, ""},
      {"main.NodeInfo.id", 2, F::LABEL_REQUIRED, F::TYPE_BYTES, ""},
      {"main.NodeInfo.iP", 1, F::LABEL_REQUIRED, F::TYPE_BYTES, ""},
      {"main.NodeInfo.port", 3, F::LABEL_REQUIRED, F::TYPE_BYTES, ""},
  };
  // Collecting the names of all fields first means that an additional field in the schema fails
  // the test too, not just a missing one.
  std::vector<std::string> declared;
  for (int m = 0; m < file_->message_type_count(); ++m) {
    const pb::Descriptor* message = file_->message_type(m);
    for (int f = 0; f < message->field_count(); ++f)
      declared.push_back(message->field(f)->full_name());
  }
  // A differing count has to stop the test here, since the loop uses one index for both lists.
  ASSERT_EQ(declared.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& want = expected[i];
    SCOPED_TRACE(want.fullName);
    // This checks the position in declaration order; the lookup by name below then checks the
    // properties of the field.
    EXPECT_EQ(declared[i], want.fullName);
    const F* field = pool_->FindFieldByName(want.fullName);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), want.number);
    EXPECT_EQ(field->label(), want.label);
    EXPECT_EQ(field->type(), want.type);
    // message_type() is null unless the field is a message, and enum_type() is null unless it is
    // an enum, so bytes and int64 fields give "" as in the table.
    const std::string typeName = field->message_type() ? field->message_type()->full_name()
                                 : field->enum_type()  ? field->enum_type()->full_name()
                                                       : "";
    EXPECT_EQ(typeName, want.messageType);
  }

  const pb::EnumDescriptor* kinds = pool_->FindEnumTypeByName("main.Request.Type");
  ASSERT_NE(kinds, nullptr);
  // The numbers are the constants of our own Request_Type, so this ties that enum to the one in
  // the schema.
  const std::vector<std::pair<std::string, int>> values = {
      {"SEND_MESSAGE", SEND_MESSAGE},         {"UPDATE_PEER", UPDATE_PEER},
      {"REQUEST_APP_NODE", REQUEST_APP_NODE}, {"RESPONSE_APP_NODE", RESPONSE_APP_NODE},
      {"DISCOVER_NODE", DISCOVER_NODE},       {"DISCOVER_NODE_RESPONSE", DISCOVER_NODE_RESPONSE}};
  ASSERT_EQ(kinds->value_count(), static_cast<int>(values.size()));
  for (int i = 0; i < kinds->value_count(); ++i) {
    EXPECT_EQ(kinds->value(i)->name(), values[static_cast<std::size_t>(i)].first);
    EXPECT_EQ(kinds->value(i)->number(), values[static_cast<std::size_t>(i)].second);
  }
}

// Inputs with duplicates, merged bodies, odd field order and unknown fields
// (canonically encoded, as the library re-encodes unknown fields canonically).
TEST_F(ChatSchema, LibraryReadsAndWritesLikeOurCodec) {
  // In the last input field 7 comes three times with one required member each, which is complete
  // only after merging. Field 6 follows it although its number is lower, and both encoders have to
  // write it first.
  const char* inputs[] = {
      "08 02 22 05 0A 03 61 62 63",
      "22 05 0A 03 61 62 63 08 02 08 03",
      "08 03 2A 08 0A 03 61 62 63 12 01 31 2A 05 12 01 32 1A 00 40 07",
      "32 13 12 02 51 6D 0A 07 31 2E 32 2E 33 2E 34 1A 04 34 30 30 31 08 04",
      "08 01 1A 09 40 01 0A 01 41 48 02 40 03 1A 02 0A 00",
      "0A 00 08 01 10 05 4D 01 02 03 04 43 4B 50 01 4C 44",
      "08 00 12 12 0A 00 12 00 10 01 1A 0A 30 31 32 33 34 35 36 37 38 39",
      "08 05 3A 02 0A 00 3A 02 12 00 3A 02 1A 00 32 06 0A 00 12 00 1A 00",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    auto decoded = decodeRequest(hex(input));
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    auto ours = encodeRequest(*decoded);
    ASSERT_TRUE(ours.ok()) << ours.message();
    // The library gets the original input and not our encoding, so a mistake in our decoder cannot
    // hide by being passed on.
    EXPECT_EQ(p2p::toHex(*ours), libraryReencode(hex(input)));
  }
}

// A required value is always present; an optional one is missing in about one of three calls.
// Lengths run from 0 to 19, so empty strings occur too.
std::optional<std::string> randomBytes(std::mt19937& rng, bool required) {
  if (!required && rng() % 3 == 0) return std::nullopt;
  std::string out(rng() % 20, '\0');
  // Any byte may appear, including zero and invalid UTF-8, as the schema declares these fields as
  // bytes.
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

p2p::Bytes randomUnknownFields(std::mt19937& rng) {
  p2p::Bytes out;
  for (auto count = rng() % 3; count > 0; --count) {
    // Numbers run from 8 to 107. The highest known field number is 7, so none of these can be
    // taken for a known field.
    const auto number = static_cast<std::uint32_t>(8 + rng() % 100);
    if (rng() % 2 == 0) {
      wire::appendTag(out, number, wire::kVarint);
      // The draw is widened before the shift so that no bits are lost. With shifts from 0 to 31
      // the values reach up to 63 bits and cover varints from one to nine bytes.
      wire::appendVarint(out, std::uint64_t{rng()} << (rng() % 32));
    } else {
      // Passing true rules out nullopt, and the temporary string lives until the call returns.
      wire::appendLengthDelimited(out, number, p2p::asBytes(*randomBytes(rng, true)));
    }
  }
  return out;
}

// Two of three calls leave the body out. Body has to be named by the caller, as it appears in no
// parameter; the type of `fill` is deduced.
template <typename Body, typename Fill>
std::optional<Body> maybeBody(std::mt19937& rng, Fill fill) {
  if (rng() % 3 != 0) return std::nullopt;
  Body body;
  fill(body);
  body.unknownFields = randomUnknownFields(rng);
  return body;
}

Request randomRequest(std::mt19937& rng) {
  Request r;
  r.type = static_cast<Request_Type>(rng() % 6);
  r.sendMessage = maybeBody<SendMessage>(rng, [&](SendMessage& b) {
    b.data = randomBytes(rng, true);
    // Two draws of 32 bits fill all 64, so negative times occur as well.
    b.created = static_cast<std::int64_t>((std::uint64_t{rng()} << 32) | rng());
    b.id = randomBytes(rng, true);
  });
  // userHandle is the only optional member of a body, so it alone may be missing; encodeRequest
  // needs the others to be set.
  r.updatePeer =
      maybeBody<UpdatePeer>(rng, [&](UpdatePeer& b) { b.userHandle = randomBytes(rng, false); });
  r.requestAppNode =
      maybeBody<RequestAppNode>(rng, [&](RequestAppNode& b) { b.appId = randomBytes(rng, true); });
  r.responseAppNode = maybeBody<ResponseAppNode>(rng, [&](ResponseAppNode& b) {
    b.appId = randomBytes(rng, true);
    b.iP = randomBytes(rng, true);
    b.sessionTimestamp = randomBytes(rng, true);
  });
  auto fillNode = [&](NodeInfo& b) {
    b.id = randomBytes(rng, true);
    b.iP = randomBytes(rng, true);
    b.port = randomBytes(rng, true);
  };
  r.discoverNode = maybeBody<NodeInfo>(rng, fillNode);
  r.discoverNodeResponse = maybeBody<NodeInfo>(rng, fillNode);
  r.unknownFields = randomUnknownFields(rng);
  return r;
}

TEST_F(ChatSchema, RandomRecordsSurviveTheLibraryUnchanged) {
  // The fixed seed produces the same sequence on each run, so the record number in a failure
  // message is enough to find the record again.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 300; ++i) {
    const Request record = randomRequest(rng);
    auto ours = encodeRequest(record);
    ASSERT_TRUE(ours.ok()) << ours.message();
    // Equal bytes show that the library accepts our encoding and would write it the same way;
    // decoding it below shows that no content was lost.
    ASSERT_EQ(libraryReencode(*ours), p2p::toHex(*ours)) << "record " << i;
    auto back = decodeRequest(*ours);
    ASSERT_TRUE(back.ok()) << back.message();
    ASSERT_TRUE(*back == record) << "record " << i;
  }
}

}  // namespace
}  // namespace mirl
