// Decoding: acceptance rules, merge semantics, unknown fields and every error text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "schema/codec.hpp"
#include "schema/support.hpp"
#include "p2p/common/protobuf_wire.hpp"

namespace mirl {

namespace wire = p2p::wire;
namespace {

using test::caseName;
using test::hex;

// A failed decode is reported with its input and error text, and the caller gets an empty Request
// so that no failed result is dereferenced here.
Request decodeOk(std::string_view bytes) {
  auto decoded = decodeRequest(hex(bytes));
  EXPECT_TRUE(decoded.ok()) << bytes << ": " << decoded.message();
  return decoded.ok() ? *decoded : Request{};
}

// Both failures come back as prefixed text that can never equal a hex string, so a comparison
// fails and shows the cause.
std::string reencodedHex(std::string_view bytes) {
  auto decoded = decodeRequest(hex(bytes));
  if (!decoded) return "decode error: " + decoded.message();
  auto encoded = encodeRequest(*decoded);
  return encoded ? p2p::toHex(*encoded) : "encode error: " + encoded.message();
}

// `count` unknown groups of field 8 nested in each other, after `type`.
p2p::Bytes nestedGroups(std::size_t count) {
  // The kind is a required field; with it set, only the nesting depth decides whether the data is
  // accepted.
  p2p::Bytes data = hex("08 00");
  // A tag is the field number times 8 plus the wire type: 8 * 8 + 3 = 0x43 opens the group and 8 *
  // 8 + 4 = 0x44 closes it. All starts come before all ends, so `count` is the depth and not a row
  // of siblings.
  data.insert(data.end(), count, 0x43);  // field 8, start group
  data.insert(data.end(), count, 0x44);  // field 8, end group
  return data;
}

TEST(Decode, AcceptsFieldsInAnyOrder) {
  // 22 is field 4 with wire type 2 (4 * 8 + 2), followed by a body of 5 bytes; the kind arrives
  // only after it.
  const Request r = decodeOk("22 05 0A 03 61 62 63 08 02");
  EXPECT_EQ(r.type, REQUEST_APP_NODE);
  EXPECT_EQ(r.requestAppNode->appId, "abc");
  // NodeInfo in its declaration order id, iP, port.
  const Request n =
      decodeOk("32 13 12 02 51 6D 0A 07 31 2E 32 2E 33 2E 34 1A 04 34 30 30 31 08 04");
  // On the wire iP is field 1 and id is field 2, so this input has them in descending order.
  EXPECT_EQ(n.discoverNode, (NodeInfo{.id = "Qm", .iP = "1.2.3.4", .port = "4001"}));
}

TEST(Decode, LastValueWinsAndRepeatedBodiesMerge) {
  // Both orders are checked, since a decoder that kept the first, the largest or the known value
  // would pass one of them.
  EXPECT_EQ(decodeOk("08 02 08 09").type, Request_Type{9});
  EXPECT_EQ(decodeOk("08 09 08 02").type, REQUEST_APP_NODE);

  // The second occurrence of the body replaces iP, adds the timestamp and keeps appId.
  const Request r = decodeOk("08 03 2A 08 0A 03 61 62 63 12 01 31 2A 05 12 01 32 1A 00");
  // The first body lacks the timestamp and the second lacks appId. The input is accepted only
  // because required fields are checked on the merged body, not on each occurrence.
  EXPECT_EQ(r.responseAppNode,
            (ResponseAppNode{.appId = "abc", .iP = "2", .sessionTimestamp = ""}));
  // Within one occurrence, too, the last value wins.
  EXPECT_EQ(decodeOk("08 01 1A 06 0A 01 61 0A 01 62").updatePeer->userHandle, "b");
}

// In the case with a high fifth byte, 82 80 80 80 10 stands for 2 + (16 << 28) = 2^32 + 2, which
// is cut to 2.
TEST(Decode, KeepsTypeOutsideTheSixKindsAsItsNumber) {
  EXPECT_EQ(decodeOk("08 09").type, Request_Type{9});
  EXPECT_EQ(decodeOk("08 FF FF FF FF 07").type, Request_Type{0x7FFFFFFF});
  // Nine bytes of seven one-bits and a last 1 make 64 one-bits; the low 32 of them read as a
  // signed number are -1.
  EXPECT_EQ(decodeOk("08 FF FF FF FF FF FF FF FF FF 01").type, Request_Type{-1});
  // An int32 on the wire: only the low 32 bits count.
  EXPECT_EQ(decodeOk("08 82 80 80 80 10").type, REQUEST_APP_NODE);
  // Non-minimal varints are valid.
  EXPECT_EQ(decodeOk("08 82 00").type, REQUEST_APP_NODE);
}

TEST(Decode, EmptyByteStringsArePresent) {
  const Request r = decodeOk("08 03 2A 10 0A 03 61 62 63 12 07 31 2E 32 2E 33 2E 34 1A 00");
  // 1A 00 is field 3 with length 0. It must satisfy the required check, so presence is kept apart
  // from content.
  ASSERT_TRUE(r.responseAppNode->sessionTimestamp.has_value());
  EXPECT_EQ(*r.responseAppNode->sessionTimestamp, "");
  EXPECT_EQ(decodeOk("08 01 1A 00").updatePeer, UpdatePeer{});  // userHandle is optional
  // An absent body is nullopt, whereas the empty body one line up is a present UpdatePeer without
  // a userHandle.
  EXPECT_EQ(decodeOk("08 02").requestAppNode, std::nullopt);
}

TEST(Decode, BodiesAreNotMatchedAgainstTheKind) {
  // Kind 0 comes with bodies 3 and 4 and without body 2. Neither is a decoding error, so whoever
  // uses a Request has to test for the body it needs.
  const Request r = decodeOk("08 00 1A 02 0A 00 22 02 0A 00");
  EXPECT_FALSE(r.sendMessage.has_value());
  EXPECT_TRUE(r.updatePeer.has_value());
  EXPECT_EQ(r.requestAppNode->appId, "");
}

// Unknown numbers, and known numbers with another wire type, are kept and
// written back after the known fields.
struct UnknownCase {
  const char* name;
  const char* input;
  const char* reencoded;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const UnknownCase& c, std::ostream* os) {
  *os << c.input;
}

class UnknownFields : public testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownFields, AreKeptAndWrittenBack) {
  const auto& c = GetParam();
  // The expected text also goes through bytes and back, so spaces and letter case in the table do
  // not matter.
  EXPECT_EQ(reencodedHex(c.input), p2p::toHex(hex(c.reencoded)));
  // And the re-encoding decodes to the same record.
  auto again = decodeRequest(hex(c.reencoded));
  // This has to be fatal because the next line dereferences the result.
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_TRUE(*again == decodeOk(c.input));
}

// In the group case 4D is field 9 as fixed32 (9 * 8 + 5) with four bytes. Then 43 opens group 8,
// 4B opens group 9 inside it, 50 01 is a varint, and 4C and 44 close them inside out; 51 is field
// 10 as fixed64. Where two bodies merge, their two unknown bytes each end up in one body of length
// 4. F8 FF FF FF 0F is 2^32 - 8, thus field 2^29 - 1 with wire type 0.
INSTANTIATE_TEST_SUITE_P(
    Schema, UnknownFields,
    testing::Values(
        UnknownCase{"field_8_does_not_disturb", "40 07 08 01 1A 02 0A 00",
                    "08 01 1A 02 0A 00 40 07"},
        UnknownCase{"type_as_bytes_stays_unknown", "0A 00 08 01", "08 01 0A 00"},
        UnknownCase{"body_as_varint_stays_unknown", "08 00 10 05", "08 00 10 05"},
        UnknownCase{"created_as_bytes_stays_unknown",
                    "08 00 12 12 0A 00 12 00 10 01 1A 0A 30 31 32 33 34 35 36 37 38 39",
                    "08 00 12 12 0A 00 10 01 1A 0A 30 31 32 33 34 35 36 37 38 39 12 00"},
        UnknownCase{"fixed_and_nested_groups",
                    "08 00 4D 01 02 03 04 43 4B 50 01 4C 44 51 "
                    "01 02 03 04 05 06 07 08",
                    "08 00 4D 01 02 03 04 43 4B 50 01 4C 44 51 01 02 03 04 05 06 07 08"},
        UnknownCase{"inside_a_body_in_order", "08 01 1A 09 40 01 0A 01 41 48 02 40 03",
                    "08 01 1A 09 0A 01 41 40 01 48 02 40 03"},
        UnknownCase{"merged_bodies_append", "08 01 1A 02 40 01 1A 02 48 02",
                    "08 01 1A 04 40 01 48 02"},
        UnknownCase{"highest_field_number", "08 00 F8 FF FF FF 0F 00", "08 00 F8 FF FF FF 0F 00"},
        UnknownCase{"ten_byte_varint_ending_in_1", "08 00 40 FF FF FF FF FF FF FF FF FF 01",
                    "08 00 40 FF FF FF FF FF FF FF FF FF 01"}),
    caseName<UnknownCase>);

// ---- every error path with its exact text

struct ErrorCase {
  const char* name;
  const char* input;
  const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.input;
}

class DecodeError : public testing::TestWithParam<ErrorCase> {};

// Some inputs hold two faults, and the expected text then fixes which is reported. 07 has field
// number 0 and wire type 7, and the number wins. 12 00 80 lacks required fields and ends inside a
// tag, and the cut tag wins.
TEST_P(DecodeError, HasThisText) {
  const auto& c = GetParam();
  EXPECT_EQ(decodeRequest(hex(c.input)).message(), c.error);
}

constexpr const char* kEof = "unexpected EOF";
constexpr const char* kFieldNumber = "proto: invalid field number";
// Nine bytes carry 63 bits, so the tenth may add only one more: 01 is accepted there, while 02 or
// 81 overflows.
constexpr const char* kOverflow = "proto: variable length integer overflow";
constexpr const char* kReserved = "proto: cannot parse reserved wire type";
constexpr const char* kEndGroup = "proto: mismatching end group marker";
constexpr const char* kNoType = "proto: required field main.Request.type not set";

// 80 80 80 80 10 is 2^32, which gives field number 2^29, one above the limit. The huge length is a
// valid varint of 2^63 - 1, so the complaint is about missing data and not about overflow. In 43
// 4B 44 4C the 44 names field 8 while group 9 is the innermost open one.
INSTANTIATE_TEST_SUITE_P(
    Schema, DecodeError,
    testing::Values(
        // Required fields (more cases in codec_test.cpp).
        ErrorCase{"no_data", "", kNoType},
        ErrorCase{"type_with_wrong_wire_type", "0A 01 02", kNoType},
        ErrorCase{"type_nine_lacks_nothing_but_body_lacks_port",
                  "08 09 32 0D 0A 07 31 2E 32 2E 33 2E 34 12 02 51 6D",
                  "proto: required field main.NodeInfo.port not set"},
        // Data that ends inside a field.
        ErrorCase{"tag_cut", "80", kEof}, ErrorCase{"value_missing", "08", kEof},
        ErrorCase{"varint_cut", "08 80", kEof},
        ErrorCase{"varint_cut_at_nine_bytes", "08 FF FF FF FF FF FF FF FF FF", kEof},
        ErrorCase{"length_beyond_data", "08 02 22 05 0A 03 61", kEof},
        ErrorCase{"huge_length", "12 FF FF FF FF FF FF FF FF 7F", kEof},
        ErrorCase{"length_cut", "12", kEof}, ErrorCase{"inside_a_body", "12 02 0A 05", kEof},
        ErrorCase{"fixed32_cut", "4D 01 02 03", kEof},
        ErrorCase{"fixed64_cut", "51 01 02 03 04 05 06 07", kEof},
        ErrorCase{"group_not_closed", "43 08 01", kEof},
        ErrorCase{"malformed_beats_missing_field", "12 00 80", kEof},
        // Field numbers.
        ErrorCase{"field_zero", "00 00", kFieldNumber},
        ErrorCase{"field_zero_bytes", "02 00", kFieldNumber},
        ErrorCase{"field_zero_end_group", "04", kFieldNumber},
        ErrorCase{"field_zero_reserved_type", "07", kFieldNumber},
        ErrorCase{"field_above_2_pow_29_minus_1", "80 80 80 80 10 00", kFieldNumber},
        ErrorCase{"field_number_above_32_bits", "F8 FF FF FF FF FF FF FF FF 01 00", kFieldNumber},
        ErrorCase{"field_zero_in_group", "43 00 00 44", kFieldNumber},
        ErrorCase{"field_zero_in_body", "08 00 12 02 00 00", kFieldNumber},
        // Varints.
        ErrorCase{"value_eleven_bytes", "08 FF FF FF FF FF FF FF FF FF 81 00", kOverflow},
        ErrorCase{"value_above_64_bits", "08 FF FF FF FF FF FF FF FF FF 02", kOverflow},
        ErrorCase{"tag_above_64_bits", "FF FF FF FF FF FF FF FF FF 7F", kOverflow},
        ErrorCase{"length_above_64_bits", "12 80 80 80 80 80 80 80 80 80 02", kOverflow},
        ErrorCase{"in_body", "08 00 12 0B 10 80 80 80 80 80 80 80 80 80 02", kOverflow},
        // Wire types 6 and 7.
        ErrorCase{"type_field_wire_6", "0E", kReserved},
        ErrorCase{"type_field_wire_7", "0F 00", kReserved},
        ErrorCase{"unknown_field_wire_6", "08 00 46 00", kReserved},
        ErrorCase{"in_group", "43 0F 44", kReserved},
        ErrorCase{"in_body", "08 00 1A 01 0E", kReserved},
        // End groups.
        ErrorCase{"end_group_without_start", "08 00 0C", kEndGroup},
        ErrorCase{"unknown_end_group_without_start", "44", kEndGroup},
        ErrorCase{"end_group_of_other_field", "43 4C", kEndGroup},
        ErrorCase{"inner_group_closed_by_outer", "43 4B 44 4C", kEndGroup},
        ErrorCase{"end_group_in_body", "08 00 12 01 0C", kEndGroup}),
    caseName<ErrorCase>);

TEST(DecodeError, GroupsNestedTooDeepAreAParseError) {
  auto deepest = decodeRequest(nestedGroups(wire::kMaxGroupNesting));
  ASSERT_TRUE(deepest.ok()) << deepest.message();
  // Each level leaves one start and one end byte; the two bytes of the kind are not among the
  // unknown fields.
  EXPECT_EQ(deepest->unknownFields.size(), 2 * wire::kMaxGroupNesting);

  // One level more than the limit must fail, which pins the boundary from both sides.
  EXPECT_EQ(decodeRequest(nestedGroups(wire::kMaxGroupNesting + 1)).message(),
            "proto: parse error");
}

}  // namespace
}  // namespace mirl
