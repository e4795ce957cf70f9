/*
 * Turns multiaddr text into binary form and back, and cuts the binary form into components. The
 * bytes are the sole state of an address: parse(), fromBytes() and tryFromComponents() check their
 * input before they build one, while encapsulate() and splitLast() join or cut only at component
 * borders. Readers such as toString() and components() split the bytes afresh through splitValid()
 * on each call, so nothing is cached. Names, value sizes and value text come from the protocol
 * table and codecs in multiaddr_detail.
 */
#include "p2p/multiformats/multiaddr.hpp"

#include "p2p/multiformats/multiaddr_protocols.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p {
namespace {

using multiaddr_detail::Protocol;

// A view, not a copy: value points into the bytes given to splitComponents(), which must outlive
// it, and protocol points into the static table.
struct RawComponent {
  const Protocol* protocol = nullptr;
  ByteView value;
  std::size_t offset = 0;  // where the component starts in the whole address
};

// Splits and validates a binary multiaddr.
Result<std::vector<RawComponent>> splitComponents(ByteView bytes) {
  std::vector<RawComponent> out;
  std::size_t offset = 0;
  // For 04 01 02 03 04 06 00 50 the first pass takes code 4 and four bytes at offset 0, the second
  // code 6 and two bytes at offset 5, and the loop ends at 8. A pass consumes at least the code,
  // so the loop ends; empty input gives no component and no error.
  while (offset < bytes.size()) {
    auto rest = bytes.subspan(offset);
    auto code = decodeVarint(rest);
    if (!code) return makeError("multiaddr: bad protocol code: " + code.message());
    const Protocol* protocol = multiaddr_detail::protocolByCode(code->value);
    if (protocol == nullptr) {
      return makeError("multiaddr: unknown protocol code " + std::to_string(code->value));
    }
    rest = rest.subspan(code->length);
    std::size_t header = code->length;
    std::size_t size = multiaddr_detail::fixedSize(protocol->kind);
    if (multiaddr_detail::hasLengthPrefix(protocol->kind)) {
      auto length = decodeVarint(rest);
      if (!length) return makeError("multiaddr: bad value length: " + length.message());
      rest = rest.subspan(length->length);
      header += length->length;
      // Compared as a 64-bit value before the cast below, so a huge length cannot be narrowed into
      // one that seems to fit.
      if (length->value > rest.size()) return makeError("multiaddr: truncated value");
      size = static_cast<std::size_t>(length->value);
    }
    // Guards the fixed-size kinds, which skip the check above: first() needs a size within the
    // span.
    if (size > rest.size()) return makeError("multiaddr: truncated value");
    const ByteView value = rest.first(size);
    if (auto status = multiaddr_detail::checkValue(*protocol, value); !status) {
      return status.error();
    }
    out.push_back(RawComponent{protocol, value, offset});
    offset += header + size;
  }
  return out;
}

// bytes_ is valid by construction, so this never meets an error.
std::vector<RawComponent> splitValid(const Bytes& bytes) {
  auto components = splitComponents(bytes);
  return components.ok() ? std::move(*components) : std::vector<RawComponent>{};
}

// Does not check the value: callers must have passed it through checkValue() or valueFromText(),
// or the bytes would break what splitValid() relies on.
void appendComponent(Bytes& out, const Protocol& protocol, ByteView value) {
  appendVarint(out, protocol.code);
  if (multiaddr_detail::hasLengthPrefix(protocol.kind)) appendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

MultiaddrComponent toComponent(const RawComponent& raw) {
  return MultiaddrComponent{raw.protocol->code, Bytes(raw.value.begin(), raw.value.end())};
}

}  // namespace

std::string MultiaddrComponent::name() const {
  const Protocol* protocol = multiaddr_detail::protocolByCode(code);
  return protocol ? std::string(protocol->name) : std::string();
}

// The fields are public and may hold anything, so the value is checked first; valueToText() would
// read two bytes of a port without looking at its size.
std::string MultiaddrComponent::valueText() const {
  const Protocol* protocol = multiaddr_detail::protocolByCode(code);
  if (protocol == nullptr || !multiaddr_detail::checkValue(*protocol, value)) return {};
  return multiaddr_detail::valueToText(*protocol, value);
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  if (text.empty()) return makeError("multiaddr: empty text");
  if (text.size() > kMaxMultiaddrTextLength) return makeError("multiaddr: text too long");
  if (text.front() != '/') return makeError("multiaddr: must begin with \"/\"");
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return makeError("multiaddr: no component");
  // The text still starts with "/" and no longer ends with one, so at least one character is left
  // after this.
  text.remove_prefix(1);

  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    // Without a further slash the count is npos - start, which substr() cuts down to the rest of
    // the text.
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  Bytes bytes;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return makeError("multiaddr: empty component");
    const Protocol* protocol = multiaddr_detail::protocolByName(parts[i]);
    if (protocol == nullptr) {
      return makeError("multiaddr: unknown protocol \"" + std::string(parts[i].substr(0, 32)) +
                       "\"");
    }
    Bytes value;
    if (protocol->kind != multiaddr_detail::ValueKind::kNone) {
      if (++i == parts.size()) {
        return makeError("multiaddr: " + std::string(protocol->name) + ": missing value");
      }
      auto decoded = multiaddr_detail::valueFromText(*protocol, parts[i]);
      if (!decoded) return decoded.error();
      value = std::move(*decoded);
    }
    appendComponent(bytes, *protocol, value);
  }
  // The text limit does not imply this one: "/ws" repeated 600 times is 1800 characters but 1200
  // bytes, as its code takes two bytes.
  if (bytes.size() > kMaxMultiaddrBytes) return makeError("multiaddr: address too long");
  return Multiaddr(std::move(bytes));
}

Result<Multiaddr> Multiaddr::fromBytes(ByteView bytes) {
  if (bytes.size() > kMaxMultiaddrBytes) return makeError("multiaddr: address too long");
  auto components = splitComponents(bytes);
  if (!components) return components.error();
  // The input can be kept as it came: decodeVarint() refuses non-minimal codes and lengths, so
  // these headers match what appendComponent() would write and addresses can be compared byte by
  // byte.
  return Multiaddr(Bytes(bytes.begin(), bytes.end()));
}

Result<Multiaddr> Multiaddr::tryFromComponents(const std::vector<MultiaddrComponent>& components) {
  Bytes bytes;
  for (const auto& component : components) {
    const Protocol* protocol = multiaddr_detail::protocolByCode(component.code);
    if (protocol == nullptr) {
      return makeError("multiaddr: unknown protocol code " + std::to_string(component.code));
    }
    if (auto status = multiaddr_detail::checkValue(*protocol, component.value); !status) {
      return status.error();
    }
    appendComponent(bytes, *protocol, component.value);
  }
  if (bytes.size() > kMaxMultiaddrBytes) return makeError("multiaddr: address too long");
  return Multiaddr(std::move(bytes));
}

// A total above kMaxMultiaddrBytes gives the empty address too, as does an empty list, so callers
// that must tell these apart need tryFromComponents().
Multiaddr Multiaddr::fromComponents(const std::vector<MultiaddrComponent>& components) {
  auto address = tryFromComponents(components);
  return address.ok() ? std::move(*address) : Multiaddr();
}

std::string Multiaddr::toString() const {
  std::string text;
  for (const auto& raw : splitValid(bytes_)) {
    text += '/';
    text += raw.protocol->name;
    if (raw.protocol->kind != multiaddr_detail::ValueKind::kNone) {
      text += '/';
      text += multiaddr_detail::valueToText(*raw.protocol, raw.value);
    }
  }
  return text;
}

std::vector<MultiaddrComponent> Multiaddr::components() const {
  std::vector<MultiaddrComponent> out;
  for (const auto& raw : splitValid(bytes_)) out.push_back(toComponent(raw));
  return out;
}

// The first match counts: with two p2p components, as in a relay address with "/p2p-circuit"
// between them, the one before the circuit is returned.
std::optional<std::string> Multiaddr::valueForProtocol(std::uint64_t code) const {
  for (const auto& raw : splitValid(bytes_)) {
    if (raw.protocol->code == code) return multiaddr_detail::valueToText(*raw.protocol, raw.value);
  }
  return std::nullopt;
}

bool Multiaddr::hasProtocol(std::uint64_t code) const {
  for (const auto& raw : splitValid(bytes_)) {
    if (raw.protocol->code == code) return true;
  }
  return false;
}

Result<std::pair<Multiaddr, MultiaddrComponent>> Multiaddr::splitLast() const {
  const auto raw = splitValid(bytes_);
  if (raw.empty()) return makeError("multiaddr: empty address has no last component");
  const RawComponent& last = raw.back();
  Multiaddr rest(Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(last.offset)));
  return std::make_pair(std::move(rest), toComponent(last));
}

// Components do not refer to each other, so two valid byte strings joined are valid again, and an
// empty address on either side changes nothing.
Multiaddr Multiaddr::encapsulate(const Multiaddr& other) const {
  Bytes bytes = bytes_;
  bytes.insert(bytes.end(), other.bytes_.begin(), other.bytes_.end());
  return Multiaddr(std::move(bytes));
}

}  // namespace p2p
