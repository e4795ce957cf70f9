// multistream-select "/multistream/1.0.0": agreeing on the protocol of a
// connection or stream. Neither side reads past the negotiation, so the
// stream goes on with the chosen protocol. Callers bound the time it takes.
#pragma once

#include <functional>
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

// Dialer, when there is one protocol to offer: sends the header and the
// offer and returns at once, so that the protocol's own first bytes go out
// without waiting a round trip for the answer. The stream returned reads the
// listener's answer before anything else: unless the listener took the
// protocol, its first read fails (kUnsupportedProtocol when the answer was
// "na") and resets the stream. Writes pass straight through.
Task<Result<StreamPtr>> selectLazily(StreamPtr stream, const std::string& protocol);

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
