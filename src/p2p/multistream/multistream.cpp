/*
 * Agrees with a peer on the protocol of a stream by exchanging multistream-select messages. The
 * dialing side uses selectProtocol(), which waits for the answer, or selectLazily(), which sends
 * the offer and leaves the answer to the first read of the LazySelection. The listening side runs
 * negotiate(), answering proposals until one is accepted, and listProtocols() asks a peer for its
 * list. Both sides must see the header kProtocolId before any other message counts.
 */
#include "p2p/multistream/multistream.hpp"

#include <algorithm>

#include "p2p/multiformats/varint.hpp"
#include "p2p/multistream/multistream_message.hpp"

namespace p2p::multistream {

namespace {

constexpr std::string_view kNotAvailable = "na";
constexpr std::string_view kList = "ls";

// The extra byte is the newline that ends a message on the wire, which is also why an id may not
// contain one. Checked before sending, so a bad id writes nothing to the stream.
Status checkProtocolId(const std::string& protocol) {
  if (protocol.empty() || protocol.size() + 1 > kMaxMessageSize ||
      protocol.find('\n') != std::string::npos) {
    return makeError("multistream: invalid protocol id \"" + protocol.substr(0, 64) + "\"");
  }
  return {};
}

// As many protocols as an "ls" answer can carry.
std::vector<std::string> fittingList(const std::vector<std::string>& listed) {
  std::vector<std::string> shown;
  std::size_t size = 16;  // outer prefix and newline, with room to spare
  for (const auto& protocol : listed) {
    // Reckons with the longest possible length prefix: a 10-character id counts as 10 + 1 + 9 = 20
    // bytes.
    size += protocol.size() + 1 + kMaxVarintBytes;
    // Stops at the first id that does not fit, so the answer is a leading part of the list and
    // later, shorter ids are left out too.
    if (size > kMaxListSize) break;
    shown.push_back(protocol);
  }
  return shown;
}

Task<Status> expectHeader(Stream& stream) {
  auto header = co_await readMessage(stream);
  if (!header) co_return header.error();
  if (*header != kProtocolId) {
    co_return makeError(ErrorKind::kUnsupportedProtocol,
                        "multistream: peer does not speak " + std::string(kProtocolId));
  }
  co_return Status{};
}

}  // namespace

// The peer's header and answer come ahead of its data, so they must be taken off the stream before
// the caller gets a byte. The flag is set only after the peer has accepted; a failure resets the
// stream, as its content cannot be used.
Task<Result<std::size_t>> LazySelection::readSome(std::span<std::uint8_t> buffer) {
  if (!answered_) {
    auto answer = co_await readAnswer();
    if (!answer) {
      inner_->reset();
      co_return answer.error();
    }
    answered_ = true;
  }
  co_return co_await inner_->readSome(buffer);
}

Task<Status> LazySelection::readAnswer() {
  auto header = co_await expectHeader(*inner_);
  if (!header) co_return header.error();
  auto answer = co_await readMessage(*inner_);
  if (!answer) co_return answer.error();
  if (*answer == protocol_) co_return Status{};
  if (*answer == kNotAvailable) {
    // A refusal is kept in refusal_ as well as returned, while a failed read or a wrong header is
    // only returned.
    refusal_ = makeError(ErrorKind::kUnsupportedProtocol,
                         "multistream: peer supports none of " + protocol_);
  } else {
    refusal_ = makeError("multistream: unexpected answer \"" + answer->substr(0, 64) + "\"");
  }
  co_return *refusal_;
}

// Returns once the offer is written, without knowing whether the peer accepts. protocol is a
// reference that is read again after the write suspends, so the caller must keep it alive until
// the task is done.
Task<Result<std::shared_ptr<LazySelection>>> selectLazily(StreamPtr stream,
                                                          const std::string& protocol) {
  auto valid = checkProtocolId(protocol);
  if (!valid) co_return valid.error();
  Bytes offer;
  appendMessage(offer, kProtocolId);
  appendMessage(offer, protocol);
  auto sent = co_await stream->write(offer);
  if (!sent) co_return sent.error();
  co_return std::make_shared<LazySelection>(std::move(stream), protocol);
}

// Proposes the ids in order of preference, one at a time. With {"/a", "/b"} and a peer that knows
// only "/b": header and "/a" go out, the header and "na" come back, "/b" goes out and is echoed,
// and "/b" is returned. Pass headerExchanged only if both headers have already crossed this
// stream, as none is then sent or expected.
Task<Result<std::string>> selectProtocol(Stream& stream, std::span<const std::string> protocols,
                                         bool headerExchanged) {
  if (protocols.empty()) co_return makeError("multistream: nothing to propose");
  for (const auto& protocol : protocols) {
    auto valid = checkProtocolId(protocol);
    if (!valid) co_return valid.error();
  }
  // Header and first proposal share one write, which saves a round trip when the peer accepts it.
  Bytes first;
  if (!headerExchanged) appendMessage(first, kProtocolId);
  appendMessage(first, protocols[0]);
  auto sent = co_await stream.write(first);
  if (!sent) co_return sent.error();
  if (!headerExchanged) {
    auto header = co_await expectHeader(stream);
    if (!header) co_return header.error();
  }
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) {
      auto offered = co_await stream.write(encodeMessage(protocols[i]));
      if (!offered) co_return offered.error();
    }
    auto answer = co_await readMessage(stream);
    if (!answer) co_return answer.error();
    if (*answer == protocols[i]) co_return *answer;
    // Only "na" moves on to the next id; any other text means the two sides are out of step, so no
    // further proposal is made.
    if (*answer != kNotAvailable) {
      co_return makeError("multistream: unexpected answer \"" + answer->substr(0, 64) + "\"");
    }
  }
  std::string offered;
  for (const auto& protocol : protocols) offered += (offered.empty() ? "" : ", ") + protocol;
  co_return makeError(ErrorKind::kUnsupportedProtocol,
                      "multistream: peer supports none of " + offered);
}

Task<Result<std::vector<std::string>>> listProtocols(Stream& stream) {
  Bytes request;
  appendMessage(request, kProtocolId);
  appendMessage(request, kList);
  auto sent = co_await stream.write(request);
  if (!sent) co_return sent.error();
  auto header = co_await expectHeader(stream);
  if (!header) co_return header.error();
  // A list may outgrow an ordinary message, so this read has its own limit, the one fittingList()
  // observes when answering.
  auto body = co_await readMessage(stream, kMaxListSize);
  if (!body) co_return body.error();
  co_return decodeList(*body);
}

Task<Result<std::string>> negotiate(Stream& stream, ProtocolMatcher supports,
                                    std::vector<std::string> listed) {
  // Our header goes first: the dialer may be waiting for it.
  auto sent = co_await stream.write(encodeMessage(kProtocolId));
  if (!sent) co_return sent.error();
  auto header = co_await expectHeader(stream);
  if (!header) co_return header.error();
  // Bounds how long a peer can keep proposing. Repeated headers and "ls" requests use up rounds as
  // well as refused ids.
  for (int round = 0; round < kMaxProposals; ++round) {
    auto offer = co_await readMessage(stream);
    if (!offer) co_return offer.error();
    Bytes answer;
    if (*offer == kProtocolId) {
      answer = encodeMessage(kProtocolId);
    } else if (*offer == kList) {
      answer = encodeList(fittingList(listed));
    } else if (supports && supports(*offer)) {
      // The echo must be sent before returning, since the dialer waits for it; if the write fails,
      // the protocol does not count as agreed.
      auto accepted = co_await stream.write(encodeMessage(*offer));
      if (!accepted) co_return accepted.error();
      co_return *offer;
    } else {
      answer = encodeMessage(kNotAvailable);
    }
    auto replied = co_await stream.write(answer);
    if (!replied) co_return replied.error();
  }
  co_return makeError(ErrorKind::kLimit, "multistream: too many proposals");
}

Task<Result<std::string>> negotiate(Stream& stream, std::vector<std::string> supported) {
  // Accepts exact matches only. The same ids serve as matcher and as "ls" answer, so what is
  // listed is also accepted.
  auto matcher = [supported](const std::string& protocol) {
    return std::find(supported.begin(), supported.end(), protocol) != supported.end();
  };
  co_return co_await negotiate(stream, matcher, supported);
}

}  // namespace p2p::multistream
