#include "schema/codec.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "p2p/common/protobuf_wire.hpp"

namespace mirl {

namespace wire = p2p::wire;
namespace {

// One scalar field of a body: a byte string or (SendMessage.created) an int64.
template <typename Record>
struct FieldSpec {
  std::uint32_t number = 0;
  const char* fullName = "";
  bool required = false;
  // Each table entry sets exactly one of these two pointers. The code tests bytes and otherwise
  // goes through integer, so an entry with neither would dereference a null member pointer.
  std::optional<std::string> Record::*bytes = nullptr;
  std::optional<std::int64_t> Record::*integer = nullptr;
};

// The fields of each body in field-number order, the order of writing and of
// the required-field test.
template <typename Record>
struct BodySchema;

template <>
struct BodySchema<SendMessage> {
  static constexpr std::array<FieldSpec<SendMessage>, 3> fields{{
      {.number = 1,
       .fullName = "main.SendMessage.data",
       .required = true,
       .bytes = &SendMessage::data},
      {.number = 2,
       .fullName = "main.SendMessage.created",
       .required = true,
       .integer = &SendMessage::created},
      {.number = 3, .fullName = "main.SendMessage.id", .required = true, .bytes = &SendMessage::id},
  }};
};

template <>
struct BodySchema<UpdatePeer> {
  // The only field is optional, so the required-field test passes for any UpdatePeer, even an
  // empty one.
  static constexpr std::array<FieldSpec<UpdatePeer>, 1> fields{{
      {.number = 1,
       .fullName = "main.UpdatePeer.userHandle",
       .required = false,
       .bytes = &UpdatePeer::userHandle},
  }};
};

template <>
struct BodySchema<RequestAppNode> {
  static constexpr std::array<FieldSpec<RequestAppNode>, 1> fields{{
      {.number = 1,
       .fullName = "main.RequestAppNode.appId",
       .required = true,
       .bytes = &RequestAppNode::appId},
  }};
};

template <>
struct BodySchema<ResponseAppNode> {
  static constexpr std::array<FieldSpec<ResponseAppNode>, 3> fields{{
      {.number = 1,
       .fullName = "main.ResponseAppNode.appId",
       .required = true,
       .bytes = &ResponseAppNode::appId},
      {.number = 2,
       .fullName = "main.ResponseAppNode.iP",
       .required = true,
       .bytes = &ResponseAppNode::iP},
      {.number = 3,
       .fullName = "main.ResponseAppNode.sessionTimestamp",
       .required = true,
       .bytes = &ResponseAppNode::sessionTimestamp},
  }};
};

template <>
struct BodySchema<NodeInfo> {
  // Entry order decides which missing field is reported: with both iP and id absent, the error
  // names iP.
  static constexpr std::array<FieldSpec<NodeInfo>, 3> fields{{
      {.number = 1, .fullName = "main.NodeInfo.iP", .required = true, .bytes = &NodeInfo::iP},
      {.number = 2, .fullName = "main.NodeInfo.id", .required = true, .bytes = &NodeInfo::id},
      {.number = 3, .fullName = "main.NodeInfo.port", .required = true, .bytes = &NodeInfo::port},
  }};
};

constexpr std::uint32_t kTypeNumber = 1;

// Calls fn(number, body) for the six body fields in field-number order.
template <typename R, typename Fn>
void forEachBody(R& request, Fn&& fn) {
  // The bodies differ in type, so fn has to be generic. R may be const, which lets checking and
  // encoding share this list with decoding. A body added here also needs its own BodySchema.
  fn(std::uint32_t{2}, request.sendMessage);
  fn(std::uint32_t{3}, request.updatePeer);
  fn(std::uint32_t{4}, request.requestAppNode);
  fn(std::uint32_t{5}, request.responseAppNode);
  fn(std::uint32_t{6}, request.discoverNode);
  fn(std::uint32_t{7}, request.discoverNodeResponse);
}

p2p::Error requiredFieldError(std::string_view fullName) {
  return p2p::makeError("proto: required field " + std::string(fullName) + " not set");
}

void appendRaw(p2p::Bytes& out, p2p::ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// ---- required fields

template <typename Record>
p2p::Status checkRequired(const Record& record) {
  for (const auto& field : BodySchema<Record>::fields) {
    if (!field.required) continue;
    // Presence counts, not content: an empty string or a zero passes.
    const bool present =
        field.bytes ? (record.*field.bytes).has_value() : (record.*field.integer).has_value();
    if (!present) return requiredFieldError(field.fullName);
  }
  return {};
}

p2p::Status checkRequired(const Request& request) {
  // Nothing ties the type to a body here: a Request whose type has no matching body passes.
  if (!request.type) return requiredFieldError("main.Request.type");
  p2p::Status status;
  forEachBody(request, [&status](std::uint32_t, const auto& body) {
    // forEachBody cannot stop early, so the ok() test skips the remaining bodies and keeps the
    // first error.
    if (status.ok() && body) status = checkRequired(*body);
  });
  return status;
}

// ---- decoding

// Reads the field if it is one of the body's own with the expected wire type;
// returns false (nothing read) for anything else.
template <typename Record>
p2p::Result<bool> readKnownField(wire::Reader& in, wire::Tag tag, Record& record) {
  for (const auto& field : BodySchema<Record>::fields) {
    if (field.number != tag.number) continue;
    if (field.bytes && tag.wireType == wire::kLengthDelimited) {
      auto value = in.readLengthDelimited();
      if (!value) return value.error();
      record.*field.bytes = p2p::toString(*value);
      return true;
    }
    if (field.integer && tag.wireType == wire::kVarint) {
      auto value = in.readVarint();
      if (!value) return value.error();
      // The 64 bits are reinterpreted as signed, so a varint of 2^64 - 1 becomes -1.
      record.*field.integer = static_cast<std::int64_t>(*value);
      return true;
    }
    return false;
  }
  return false;
}

// Declared ahead because decodeInto and this overload call each other. Without it, decodeInto for
// a Request would pick the template above, which needs a BodySchema that Request does not have.
p2p::Result<bool> readKnownField(wire::Reader& in, wire::Tag tag, Request& request);

// Reads every field of `data` into `record`, merging with what it holds.
template <typename Record>
p2p::Status decodeInto(p2p::ByteView data, Record& record) {
  wire::Reader in(data);
  while (!in.atEnd()) {
    // Taken before the tag is read, so that an unknown field is kept with its tag. Field 9 holding
    // varint 5 arrives as the bytes 48 05, and both go to unknownFields.
    const std::size_t start = in.position();
    auto tag = in.readTag();
    if (!tag) return tag.error();
    // No group is open at this level, so an end-group tag has nothing to close.
    if (tag->wireType == wire::kEndGroup)
      return p2p::makeError(std::string(wire::kMismatchedEndGroup));
    auto known = readKnownField(in, *tag, record);
    if (!known) return known.error();
    if (!*known) {
      if (auto skipped = in.skipValue(*tag); !skipped) return skipped;
      appendRaw(record.unknownFields, in.readSince(start));
    }
  }
  return {};
}

p2p::Result<bool> readKnownField(wire::Reader& in, wire::Tag tag, Request& request) {
  if (tag.number == kTypeNumber) {
    if (tag.wireType != wire::kVarint) return false;
    // A type of -1 arrives as 2^64 - 1; its low 32 bits are all ones and turn back into -1.
    auto value = in.readVarint();
    if (!value) return value.error();
    // An int32 enum on the wire: the low 32 bits count, any number is kept.
    request.type =
        static_cast<Request_Type>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*value)));
    return true;
  }
  bool isBody = false;
  // This first pass only looks up the number. Returning false promises that nothing was read, so
  // the payload must stay untouched until number and wire type both fit.
  forEachBody(request,
              [&](std::uint32_t number, const auto&) { isBody = isBody || number == tag.number; });
  if (!isBody || tag.wireType != wire::kLengthDelimited) return false;

  auto bytes = in.readLengthDelimited();
  if (!bytes) return bytes.error();
  p2p::Status status;
  forEachBody(request, [&](std::uint32_t number, auto& body) {
    if (number != tag.number) return;
    if (!body) body.emplace();  // a repeated body merges into the first
    // Required fields cannot be tested yet, since a later copy of the body may supply them: a
    // discoverNode with only iP followed by one with id and port gives one complete NodeInfo.
    status = decodeInto(*bytes, *body);
  });
  if (!status) return status.error();
  return true;
}

// ---- encoding

template <typename Record>
p2p::Bytes encodeBody(const Record& record) {
  p2p::Bytes out;
  for (const auto& field : BodySchema<Record>::fields) {
    if (field.bytes) {
      if (const auto& value = record.*field.bytes) {
        wire::appendLengthDelimited(out, field.number, p2p::asBytes(*value));
      }
    } else if (const auto& value = record.*field.integer) {
      wire::appendTag(out, field.number, wire::kVarint);
      // A created of 300 is written as 10 AC 02, the tag byte and then two varint bytes.
      wire::appendVarint(out, static_cast<std::uint64_t>(*value));
    }
  }
  // Unknown bytes go last wherever they stood in the input, so re-encoding a decoded record can
  // change the order of its fields.
  appendRaw(out, record.unknownFields);
  return out;
}

}  // namespace

p2p::Result<p2p::Bytes> encodeRequest(const Request& request) {
  // Runs before anything is written, and also guarantees that request.type holds a value when it
  // is dereferenced below.
  if (auto status = checkRequired(request); !status) return status.error();
  p2p::Bytes out;
  wire::appendTag(out, kTypeNumber, wire::kVarint);
  // Sign-extended like every int32: a negative kind takes ten bytes.
  wire::appendVarint(out, static_cast<std::uint64_t>(std::int64_t{*request.type}));
  forEachBody(request, [&out](std::uint32_t number, const auto& body) {
    // The body is encoded in full first because its length precedes it. A present UpdatePeer with
    // nothing in it still gives 1A 00, so it decodes as present again.
    if (body) wire::appendLengthDelimited(out, number, encodeBody(*body));
  });
  appendRaw(out, request.unknownFields);
  return out;
}

p2p::Result<Request> decodeRequest(p2p::ByteView data) {
  Request request;
  // Empty input decodes without error and is then refused by the next test, because type is not
  // set.
  if (auto status = decodeInto(data, request); !status) return status.error();
  if (auto status = checkRequired(request); !status) return status.error();
  return request;
}

}  // namespace mirl
