// multistream-select "/multistream/1.0.0": agreeing on the protocol of a
// connection or stream. Neither side reads past the negotiation, so the
// stream goes on with the chosen protocol. Callers bound the time it takes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/net/stream.hpp"

namespace p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
// A dialer still negotiating after this many messages is cut off.
inline constexpr int kMaxProposals = 64;

// Dialer: offers `protocols` in order until the listener accepts one, and
// returns it. The header and the first offer go out in one write, because
// some listeners say nothing before they have read the dialer's header.
// With headerExchanged (after listProtocols) the header is not sent again.
Task<Result<std::string>> selectProtocol(Stream& stream, std::span<const std::string> protocols,
                                         bool headerExchanged = false);

// The stream of a lazy selection (selectLazily): reads the listener's answer
// before anything else. Unless the listener took the protocol, the first
// read fails (kUnsupportedProtocol when the answer was "na"), resets the
// stream and leaves the reason in refusal(). Writes pass straight through.
class LazySelection final : public Stream {
 public:
  LazySelection(StreamPtr inner, std::string protocol)
      : inner_(std::move(inner)), protocol_(std::move(protocol)) {}

  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override;
  Task<Status> write(ByteView data) override { return inner_->write(data); }
  Task<Status> closeWrite() override { return inner_->closeWrite(); }
  void reset() override { inner_->reset(); }
  // Readable once the listener's answer (or what follows it) is there.
  Task<bool> waitReadable() override { return inner_->waitReadable(); }
  std::size_t readAvailable(std::span<std::uint8_t> buffer) override {
    return answered_ ? inner_->readAvailable(buffer) : 0;
  }

  // Why the listener's answer was not the protocol; empty until known.
  const std::optional<Error>& refusal() const { return refusal_; }

 private:
  Task<Status> readAnswer();

  StreamPtr inner_;
  std::string protocol_;
  bool answered_ = false;
  std::optional<Error> refusal_;
};

// Dialer, when there is one protocol to offer: sends the header and the
// offer and returns at once, so that the protocol's own first bytes go out
// without waiting a round trip for the answer.
Task<Result<std::shared_ptr<LazySelection>>> selectLazily(StreamPtr stream,
                                                          const std::string& protocol);

// Dialer: asks the listener for its protocols ("ls"). The negotiation stays
// open; finish it with selectProtocol(..., headerExchanged = true).
Task<Result<std::vector<std::string>>> listProtocols(Stream& stream);

// Listener: answers offers until one is supported and returns it; unknown
// ones get "na", "ls" gets `listed`.
using ProtocolMatcher = std::function<bool(const std::string&)>;
Task<Result<std::string>> negotiate(Stream& stream, ProtocolMatcher supports,
                                    std::vector<std::string> listed);
Task<Result<std::string>> negotiate(Stream& stream, std::vector<std::string> supported);

}  // namespace p2p::multistream
