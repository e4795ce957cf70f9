#include "schema/codec.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "schema/support.hpp"
#include "p2p/common/protobuf_wire.hpp"

namespace mirl {

namespace wire = p2p::wire;

// Readable failure output for records.
namespace {
// An absent field prints nothing while a present but empty one prints name="". The codec treats
// the two differently, so the failure output has to as well.
void printField(std::ostream* os, const char* name, const std::optional<std::string>& value) {
  if (value) *os << ' ' << name << "=\"" << *value << '"';
}
void printUnknown(std::ostream* os, const p2p::Bytes& unknown) {
  if (!unknown.empty()) *os << " unknown=" << p2p::toHex(unknown);
}
}  // namespace

// Stands in mirl itself and not in the unnamed namespace, because gtest finds PrintTo by
// argument-dependent lookup in the namespace of Request.
void PrintTo(const Request& r, std::ostream* os) {
  *os << "{";
  // Printed as a number so that kinds outside the enum, such as 9 or -1, stay readable.
  if (r.type) *os << "type=" << static_cast<std::int32_t>(*r.type);
  if (const auto& b = r.sendMessage) {
    *os << " sendMessage{";
    printField(os, "data", b->data);
    if (b->created) *os << " created=" << *b->created;
    printField(os, "id", b->id);
    printUnknown(os, b->unknownFields);
    *os << "}";
  }
  if (const auto& b = r.updatePeer) {
    *os << " updatePeer{";
    printField(os, "userHandle", b->userHandle);
    printUnknown(os, b->unknownFields);
    *os << "}";
  }
  if (const auto& b = r.requestAppNode) {
    *os << " requestAppNode{";
    printField(os, "appId", b->appId);
    printUnknown(os, b->unknownFields);
    *os << "}";
  }
  if (const auto& b = r.responseAppNode) {
    *os << " responseAppNode{";
    printField(os, "appId", b->appId);
    printField(os, "iP", b->iP);
    printField(os, "sessionTimestamp", b->sessionTimestamp);
    printUnknown(os, b->unknownFields);
    *os << "}";
  }
  // Both fields have the same type, so one loop prints them. It walks over their addresses, and
  // comparing the address picks the label.
  for (const auto* b : {&r.discoverNode, &r.discoverNodeResponse}) {
    if (!*b) continue;
    *os << (b == &r.discoverNode ? " discoverNode{" : " discoverNodeResponse{");
    printField(os, "iP", (*b)->iP);
    printField(os, "id", (*b)->id);
    printField(os, "port", (*b)->port);
    printUnknown(os, (*b)->unknownFields);
    *os << "}";
  }
  printUnknown(os, r.unknownFields);
  *os << " }";
}

namespace {

using test::caseName;
using test::hex;

Request appRequest(std::string appId) {
  Request r;
  r.type = REQUEST_APP_NODE;
  r.requestAppNode = RequestAppNode{.appId = std::move(appId)};
  return r;
}

// The timestamp is empty but present, so it still takes two bytes on the wire: 1A 00.
Request appResponse() {
  Request r;
  r.type = RESPONSE_APP_NODE;
  r.responseAppNode = ResponseAppNode{.appId = "abc", .iP = "1.2.3.4", .sessionTimestamp = ""};
  return r;
}

// With nullopt the body itself is still present and only the field in it is absent, which encodes
// as 1A 00. An empty string gives 1A 02 0A 00.
Request nicknameChange(std::optional<std::string> handle) {
  Request r;
  r.type = UPDATE_PEER;
  r.updatePeer = UpdatePeer{.userHandle = std::move(handle)};
  return r;
}

// The initialisers follow the declaration order id, iP, port. The wire order is by field number:
// iP is 1, id is 2 and port is 3.
NodeInfo node() {
  return NodeInfo{.id = "Qm", .iP = "1.2.3.4", .port = "4001"};
}

Request announcement() {
  Request r;
  r.type = DISCOVER_NODE;
  r.discoverNode = node();
  return r;
}

Request announcementAnswer() {
  Request r;
  r.type = DISCOVER_NODE_RESPONSE;
  r.discoverNodeResponse = node();
  return r;
}

// The ID is always these ten characters, so in the expected bytes it appears as 1A 0A followed by
// 30 to 39.
Request chatLine(std::string line, std::int64_t created) {
  Request r;
  r.type = SEND_MESSAGE;
  r.sendMessage = SendMessage{.data = std::move(line), .created = created, .id = "0123456789"};
  return r;
}

// Takes a plain number so that cases can use kinds the enum does not name.
Request kindOnly(std::int32_t type) {
  Request r;
  r.type = static_cast<Request_Type>(type);
  return r;
}

// Turns a failure into text instead of reading an empty result, so a comparison that fails shows
// the encoder's message.
std::string encodedHex(const Request& r) {
  auto bytes = encodeRequest(r);
  return bytes ? p2p::toHex(*bytes) : "error: " + bytes.message();
}

// ---- exact bytes, both directions

struct WireCase {
  const char* name;
  Request record;
  const char* bytes;
};

void PrintTo(const WireCase& c, std::ostream* os) {
  *os << c.bytes;
}

class WireExample : public testing::TestWithParam<WireCase> {};

TEST_P(WireExample, EncodesToAndDecodesFromTheseBytes) {
  const auto& c = GetParam();
  // The expected text goes through hex() and toHex() so that spacing and letter case in the table
  // do not matter.
  EXPECT_EQ(encodedHex(c.record), p2p::toHex(hex(c.bytes)));
  auto decoded = decodeRequest(hex(c.bytes));
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  EXPECT_EQ(*decoded, c.record);
}

// In app_request, 08 02 is field 1 with the value 2, 22 05 is field 4 with a five-byte body, and
// 0A 03 61 62 63 is its field 1, "abc". Numbers are varints with seven bits per byte, so
// 1700000000 takes five bytes. A negative number is extended to 64 bits first and takes ten: -1 is
// nine times FF and then 01. Zero is still written, as 08 00, because the type is present.
INSTANTIATE_TEST_SUITE_P(
    Schema, WireExample,
    testing::Values(
        WireCase{"app_request", appRequest("abc"), "08 02 22 05 0A 03 61 62 63"},
        WireCase{"app_response_with_empty_timestamp", appResponse(),
                 "08 03 2A 10 0A 03 61 62 63 12 07 31 2E 32 2E 33 2E 34 1A 00"},
        WireCase{"empty_nickname", nicknameChange(""), "08 01 1A 02 0A 00"},
        WireCase{"announcement_writes_iP_id_port", announcement(),
                 "08 04 32 13 0A 07 31 2E 32 2E 33 2E 34 12 02 51 6D 1A 04 34 30 30 31"},
        WireCase{"announcement_answer", announcementAnswer(),
                 "08 05 3A 13 0A 07 31 2E 32 2E 33 2E 34 12 02 51 6D 1A 04 34 30 30 31"},
        WireCase{"chat_line_starts_with_type_zero", chatLine("hi", 1700000000),
                 "08 00 12 16 0A 02 68 69 10 80 E2 CF AA 06 1A 0A 30 31 32 33 34 35 36 37 38 39"},
        WireCase{"empty_chat_line_negative_time", chatLine("", -1),
                 "08 00 12 19 0A 00 10 FF FF FF FF FF FF FF FF FF 01 1A 0A"
                 " 30 31 32 33 34 35 36 37 38 39"},
        WireCase{"nickname_absent", nicknameChange(std::nullopt), "08 01 1A 00"},
        WireCase{"kind_without_body", kindOnly(REQUEST_APP_NODE), "08 02"},
        WireCase{"kind_out_of_range", kindOnly(9), "08 09"},
        WireCase{"kind_negative", kindOnly(-1), "08 FF FF FF FF FF FF FF FF FF 01"}),
    caseName<WireCase>);

TEST(Encode, WritesUnknownFieldsAfterTheKnownOnesAtEveryLevel) {
  Request r = appResponse();
  // 40 is field 8 as a varint and 25 is field 4 as four fixed bytes. Unknown fields are kept as
  // raw bytes with their tags and go out unchanged at the end of their own message. The body
  // length therefore grows from 10 to 15 in hex, by the five bytes of the inner one.
  r.unknownFields = hex("40 07");
  r.responseAppNode->unknownFields = hex("25 01 02 03 04");
  EXPECT_EQ(encodedHex(r),
            p2p::toHex(hex("08 03 2A 15 0A 03 61 62 63 12 07 31 2E 32 2E 33 2E 34 1A 00"
                           " 25 01 02 03 04 40 07")));
}

TEST(Encode, WritesEveryPresentBodyInNumberOrder) {
  // The bodies are set in the order 6, 4, 3 and must come out as 3, 4, 6 (tags 1A, 22, 32). The
  // type names only one of them, yet all three are written.
  Request r = announcement();
  r.requestAppNode = RequestAppNode{.appId = ""};
  // userHandle may be absent, so this body is valid and encodes with length 0. appId above is
  // required, so it is set to an empty string instead.
  r.updatePeer = UpdatePeer{};
  EXPECT_EQ(encodedHex(r), p2p::toHex(hex("08 04 1A 00 22 02 0A 00 32 13 0A 07 31 2E 32 2E 33 2E 34"
                                          " 12 02 51 6D 1A 04 34 30 30 31")));
}

// ---- required fields: same test, same first field, in both directions

struct RequiredCase {
  const char* name;
  Request record;
  const char* bytes;    // the same record on the wire
  const char* missing;  // full name in the error
};

void PrintTo(const RequiredCase& c, std::ostream* os) {
  *os << c.bytes;
}

class RequiredField : public testing::TestWithParam<RequiredCase> {};

TEST_P(RequiredField, EncodeAndDecodeNameTheFirstAbsentField) {
  const auto& c = GetParam();
  // Compared in full, so naming a different absent field fails the test even when the record is
  // rejected.
  const std::string expected = std::string("proto: required field ") + c.missing + " not set";
  EXPECT_EQ(encodeRequest(c.record).message(), expected);
  EXPECT_EQ(decodeRequest(hex(c.bytes)).message(), expected);
}

// Works on its own copy of the record and returns it, so a case can be written as one expression
// inside the table.
template <typename Change>
Request without(Request r, Change change) {
  change(r);
  return r;
}

// In the first row, decoding no bytes at all is an error and does not give an empty record,
// because the type is required.
INSTANTIATE_TEST_SUITE_P(
    Schema, RequiredField,
    testing::Values(
        RequiredCase{"empty_data", Request{}, "", "main.Request.type"},
        RequiredCase{"type_before_bodies",
                     without(appResponse(),
                             [](Request& r) {
                               // Two fields are absent, one outside and one inside a body. The
                               // outer type is named, although the body is the only thing on the
                               // wire.
                               r.type.reset();
                               r.responseAppNode->iP.reset();
                             }),
                     "2A 07 0A 03 61 62 63 1A 00", "main.Request.type"},
        RequiredCase{"chat_data",
                     without(chatLine("x", 1),
                             [](Request& r) {
                               // Both the first and the last field are gone, and the error names
                               // data, the lower number.
                               r.sendMessage->data.reset();
                               r.sendMessage->id.reset();
                             }),
                     "08 00 12 02 10 01", "main.SendMessage.data"},
        RequiredCase{"chat_created",
                     without(chatLine("x", 1), [](Request& r) { r.sendMessage->created.reset(); }),
                     "08 00 12 0F 0A 01 78 1A 0A 30 31 32 33 34 35 36 37 38 39",
                     "main.SendMessage.created"},
        RequiredCase{"chat_id",
                     without(chatLine("x", 1), [](Request& r) { r.sendMessage->id.reset(); }),
                     "08 00 12 05 0A 01 78 10 01", "main.SendMessage.id"},
        RequiredCase{"app_id",
                     without(appRequest("a"), [](Request& r) { r.requestAppNode->appId.reset(); }),
                     "08 02 22 00", "main.RequestAppNode.appId"},
        RequiredCase{"response_names_the_lower_number",
                     without(appResponse(),
                             [](Request& r) {
                               // iP is field 2 and sessionTimestamp is field 3, so iP is named.
                               r.responseAppNode->iP.reset();
                               r.responseAppNode->sessionTimestamp.reset();
                             }),
                     "08 03 2A 05 0A 03 61 62 63", "main.ResponseAppNode.iP"},
        RequiredCase{"node_info_by_number_not_declaration",
                     without(announcement(),
                             [](Request& r) {
                               // id is declared first, but iP has the lower field number and must
                               // be the one reported. A check that followed the declaration would
                               // name id.
                               r.discoverNode->id.reset();
                               r.discoverNode->iP.reset();
                             }),
                     "08 04 32 06 1A 04 34 30 30 31", "main.NodeInfo.iP"},
        RequiredCase{
            "node_info_id",
            without(announcementAnswer(), [](Request& r) { r.discoverNodeResponse->id.reset(); }),
            "08 05 3A 0F 0A 07 31 2E 32 2E 33 2E 34 1A 04 34 30 30 31", "main.NodeInfo.id"},
        RequiredCase{"unused_body_of_another_kind",
                     without(chatLine("x", 1),
                             [](Request& r) {
                               // The type says chat message and that body is complete. The extra
                               // node body is checked all the same, and its absent port fails the
                               // record.
                               r.discoverNode = node();
                               r.discoverNode->port.reset();
                             }),
                     "08 00 12 11 0A 01 78 10 01 1A 0A 30 31 32 33 34 35 36 37 38 39"
                     " 32 0D 0A 07 31 2E 32 2E 33 2E 34 12 02 51 6D",
                     "main.NodeInfo.port"},
        RequiredCase{"bodies_in_number_order",
                     without(chatLine("x", 1),
                             [](Request& r) {
                               // Both added bodies lack required fields. requestAppNode is field 4
                               // and discoverNode is field 6, so the error comes from the former
                               // although it is set second here.
                               r.discoverNode = NodeInfo{};
                               r.requestAppNode = RequestAppNode{};
                             }),
                     "08 00 12 11 0A 01 78 10 01 1A 0A 30 31 32 33 34 35 36 37 38 39 22 00 32 00",
                     "main.RequestAppNode.appId"}),
    caseName<RequiredCase>);

}  // namespace
}  // namespace mirl
