// Encoding and decoding of the Request envelope (proto2 wire format).
//
// Encoding writes the present fields in field-number order (a present empty or
// zero value is still written), then the record's unknown-field bytes.
// Decoding accepts fields in any order; the last value of a field wins and
// repeated bodies are merged; unknown fields and fields of an unexpected wire
// type are kept as unknown bytes; a `type` outside the six kinds is kept.
//
// Both directions then require `type` and every required field of every
// present body (in field-number order), failing with
// "proto: required field main.ResponseAppNode.iP not set" and the like.
// Malformed data fails with "unexpected EOF" or one of the "proto: ..." texts
// of p2p/common/protobuf_wire.hpp.
#pragma once

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "schema/messages.hpp"

namespace mirl {

p2p::Result<p2p::Bytes> encodeRequest(const Request& request);
p2p::Result<Request> decodeRequest(p2p::ByteView data);

}  // namespace mirl
