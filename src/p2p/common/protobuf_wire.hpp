// Protocol Buffers wire format: reading and writing tags, varints and
// length-delimited values, and skipping unknown fields (groups included), as
// the usual protobuf decoders do it. Failures carry the texts of the Go
// decoder, which operators of peers know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p::wire {

enum WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

inline constexpr std::uint32_t kMaxFieldNumber = (std::uint32_t{1} << 29) - 1;
// Unknown groups nested deeper than this are refused ("proto: parse error"),
// the same bound as the usual protobuf decoders (recursion limit 10000).
inline constexpr std::size_t kMaxGroupNesting = 10001;

inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kInvalidFieldNumber = "proto: invalid field number";
inline constexpr std::string_view kVarintOverflow = "proto: variable length integer overflow";
inline constexpr std::string_view kReservedWireType = "proto: cannot parse reserved wire type";
inline constexpr std::string_view kMismatchedEndGroup = "proto: mismatching end group marker";
inline constexpr std::string_view kParseError = "proto: parse error";

struct Tag {
  std::uint32_t number = 0;
  std::uint8_t wireType = 0;
};

// Reads one message's bytes front to back. Never reads past the view.
class Reader {
 public:
  explicit Reader(p2p::ByteView data) : data_(data) {}

  bool atEnd() const { return pos_ == data_.size(); }
  std::size_t position() const { return pos_; }
  // The bytes read since `start` (a former position()).
  p2p::ByteView readSince(std::size_t start) const { return data_.subspan(start, pos_ - start); }

  // A varint of at most ten bytes whose value fits 64 bits.
  p2p::Result<std::uint64_t> readVarint();
  // A tag with a field number from 1 to kMaxFieldNumber.
  p2p::Result<Tag> readTag();
  // A length varint and that many bytes.
  p2p::Result<p2p::ByteView> readLengthDelimited();
  // Skips the value of a field the reader does not know, groups included.
  p2p::Status skipValue(Tag tag);

 private:
  p2p::Status skipFixed(std::size_t size);
  p2p::Status skipGroup(std::uint32_t number);

  p2p::ByteView data_;
  std::size_t pos_ = 0;
};

void appendVarint(p2p::Bytes& out, std::uint64_t value);
void appendTag(p2p::Bytes& out, std::uint32_t number, WireType wireType);
void appendLengthDelimited(p2p::Bytes& out, std::uint32_t number, p2p::ByteView value);

}  // namespace p2p::wire
