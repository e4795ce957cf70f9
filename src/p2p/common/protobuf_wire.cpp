#include "p2p/common/protobuf_wire.hpp"

#include <vector>

namespace p2p::wire {
namespace {

constexpr std::size_t kMaxVarintBytes = 10;

p2p::Error fail(std::string_view text) {
  return p2p::makeError(std::string(text));
}

}  // namespace

p2p::Result<std::uint64_t> Reader::readVarint() {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (pos_ == data_.size()) return fail(kUnexpectedEof);
    const std::uint8_t byte = data_[pos_++];
    // The tenth byte may only contribute the 64th bit.
    if (i == kMaxVarintBytes - 1 && byte > 1) return fail(kVarintOverflow);
    value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (byte < 0x80) return value;
  }
  return fail(kVarintOverflow);  // not reached: the tenth byte ends or fails above
}

p2p::Result<Tag> Reader::readTag() {
  auto key = readVarint();
  if (!key) return key.error();
  const std::uint64_t number = *key >> 3;
  if (number == 0 || number > kMaxFieldNumber) return fail(kInvalidFieldNumber);
  return Tag{static_cast<std::uint32_t>(number), static_cast<std::uint8_t>(*key & 7)};
}

p2p::Result<p2p::ByteView> Reader::readLengthDelimited() {
  auto length = readVarint();
  if (!length) return length.error();
  if (*length > data_.size() - pos_) return fail(kUnexpectedEof);
  const auto value = data_.subspan(pos_, static_cast<std::size_t>(*length));
  pos_ += value.size();
  return value;
}

p2p::Status Reader::skipFixed(std::size_t size) {
  if (data_.size() - pos_ < size) return fail(kUnexpectedEof);
  pos_ += size;
  return {};
}

p2p::Status Reader::skipValue(Tag tag) {
  switch (tag.wireType) {
    case kVarint: {
      auto value = readVarint();
      if (!value) return value.error();
      return {};
    }
    case kFixed64:
      return skipFixed(8);
    case kLengthDelimited: {
      auto value = readLengthDelimited();
      if (!value) return value.error();
      return {};
    }
    case kStartGroup:
      return skipGroup(tag.number);
    case kFixed32:
      return skipFixed(4);
    case kEndGroup:
      return fail(kMismatchedEndGroup);
    default:
      return fail(kReservedWireType);
  }
}

// Iterative, so that hostile nesting costs heap (bounded) rather than stack.
p2p::Status Reader::skipGroup(std::uint32_t number) {
  std::vector<std::uint32_t> open{number};
  while (!open.empty()) {
    auto tag = readTag();
    if (!tag) return tag.error();
    if (tag->wireType == kEndGroup) {
      if (tag->number != open.back()) return fail(kMismatchedEndGroup);
      open.pop_back();
    } else if (tag->wireType == kStartGroup) {
      if (open.size() >= kMaxGroupNesting) return fail(kParseError);
      open.push_back(tag->number);
    } else if (auto skipped = skipValue(*tag); !skipped) {
      return skipped;
    }
  }
  return {};
}

void appendVarint(p2p::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void appendTag(p2p::Bytes& out, std::uint32_t number, WireType wireType) {
  appendVarint(out, (std::uint64_t{number} << 3) | wireType);
}

void appendLengthDelimited(p2p::Bytes& out, std::uint32_t number, p2p::ByteView value) {
  appendTag(out, number, kLengthDelimited);
  appendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace p2p::wire
