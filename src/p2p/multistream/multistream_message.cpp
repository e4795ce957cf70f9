#include "p2p/multistream/multistream_message.hpp"

#include <array>

#include "p2p/multiformats/varint.hpp"

namespace p2p::multistream {

void appendMessage(Bytes& out, std::string_view text) {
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
  appendVarint(out, body.size() + 1);
  out.insert(out.end(), body.begin(), body.end());
  out.push_back('\n');
  return out;
}

Result<std::vector<std::string>> decodeList(std::string_view body) {
  std::vector<std::string> protocols;
  ByteView rest = asBytes(body);
  while (!rest.empty()) {
    auto length = decodeVarint(rest);
    if (!length) return makeError("multistream: bad protocol list: " + length.message());
    rest = rest.subspan(length->length);
    if (length->value == 0 || length->value > rest.size()) {
      return makeError("multistream: bad protocol list entry length");
    }
    const auto size = static_cast<std::size_t>(length->value);
    if (rest[size - 1] != '\n')
      return makeError("multistream: protocol list entry without newline");
    protocols.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size - 1));
    rest = rest.subspan(size);
  }
  return protocols;
}

Task<Result<std::string>> readMessage(Stream& stream, std::size_t maxSize) {
  // The length comes a byte at a time so that nothing past the message is read.
  std::array<std::uint8_t, kMaxVarintBytes> prefix{};
  std::size_t prefixSize = 0;
  while (true) {
    if (prefixSize == prefix.size()) co_return makeError("multistream: length prefix too long");
    auto got = co_await readExact(stream, std::span(prefix).subspan(prefixSize, 1));
    if (!got) co_return got.error();
    if ((prefix[prefixSize++] & 0x80) == 0) break;
  }
  auto length = decodeVarint(ByteView(prefix).first(prefixSize));
  if (!length) co_return makeError("multistream: " + length.message());
  if (length->value == 0) co_return makeError("multistream: empty message");
  if (length->value > maxSize) co_return makeError("multistream: message too long");
  Bytes body(static_cast<std::size_t>(length->value));
  auto got = co_await readExact(stream, body);
  if (!got) co_return got.error();
  if (body.back() != '\n') co_return makeError("multistream: message without newline");
  co_return std::string(body.begin(), body.end() - 1);
}

}  // namespace p2p::multistream
