/*
 * Encodes and parses the length-prefixed, newline-terminated messages of the negotiation. The
 * encoders build on appendMessage, whose output also serves as one entry of a list. Reading goes
 * the other way: readMessage strips the outer length and newline, and decodeList splits what is
 * left.
 */
#include "p2p/multistream/multistream_message.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/net/length_delimited.hpp"

namespace p2p::multistream {

void appendMessage(Bytes& out, std::string_view text) {
  // The newline counts, so "na" is sent as length 3, then n, a and the newline.
  appendVarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

Bytes encodeMessage(std::string_view text) {
  Bytes out;
  appendMessage(out, text);
  return out;
}

Bytes encodeList(std::span<const std::string> protocols) {
  Bytes body;
  for (const auto& protocol : protocols) appendMessage(body, protocol);
  Bytes out;
  // The single entry "/a" takes 4 bytes in the body, so the outer length is 5.
  appendVarint(out, body.size() + 1);
  out.insert(out.end(), body.begin(), body.end());
  out.push_back('\n');
  return out;
}

Result<std::vector<std::string>> decodeList(std::string_view body) {
  auto entries = splitDelimited(asBytes(body));
  if (!entries) return makeError(ErrorKind::kMalformed, "multistream: bad protocol list");
  std::vector<std::string> protocols;
  for (const ByteView entry : *entries) {
    // Emptiness is tested first because back() on an empty view is undefined.
    if (entry.empty() || entry.back() != '\n') {
      return makeError(ErrorKind::kMalformed, "multistream: protocol list entry without newline");
    }
    protocols.emplace_back(entry.begin(), entry.end() - 1);
  }
  return protocols;
}

Task<Result<std::string>> readMessage(Stream& stream, std::size_t maxSize) {
  // Nothing past the message is read: the protocol it selects follows at once.
  auto body = co_await readOneDelimited(stream, maxSize);
  // Framing errors gain a prefix but keep their kind; other errors pass on unchanged below.
  if (body.is(ErrorKind::kMalformed) || body.is(ErrorKind::kLimit)) {
    co_return makeError(body.error().kind, "multistream: " + body.message());
  }
  if (!body) co_return body.error();
  if (body->empty()) co_return makeError(ErrorKind::kMalformed, "multistream: empty message");
  if (body->back() != '\n') {
    co_return makeError(ErrorKind::kMalformed, "multistream: message without newline");
  }
  co_return std::string(body->begin(), body->end() - 1);
}

}  // namespace p2p::multistream
