/*
 * Runs the steps that make a raw stream a multiplexed connection, for either side. Both directions
 * agree on a security protocol, run its handshake and then share selectMuxer, which negotiates
 * over the secured stream. A failure up to the handshake resets the raw stream, a later one the
 * secured stream, so no error leaves a stream open. The settings are held by reference across
 * every suspension and must outlive the task.
 */
#include "p2p/host/upgrader.hpp"

#include <optional>

#include "p2p/multistream/multistream.hpp"

namespace p2p {

namespace {

std::vector<std::string> securityIds(const UpgradeSettings& settings) {
  std::vector<std::string> ids;
  for (const auto& security : settings.security) ids.push_back(security.protocolId);
  return ids;
}

// The pointer leads into settings.security and is valid only while that vector is unchanged. Null
// means the ID is not one of ours.
const SecurityProtocol* findSecurity(const UpgradeSettings& settings, const std::string& id) {
  for (const auto& security : settings.security) {
    if (security.protocolId == id) return &security;
  }
  return nullptr;
}

std::vector<std::string> muxerIds(const UpgradeSettings& settings) {
  std::vector<std::string> ids;
  for (const auto& muxer : settings.muxers) ids.push_back(muxer.protocolId);
  return ids;
}

const Muxer* findMuxer(const UpgradeSettings& settings, const std::string& id) {
  for (const auto& muxer : settings.muxers) {
    if (muxer.protocolId == id) return &muxer;
  }
  return nullptr;
}

// Resets the stream and builds the error in one step, so that a caller can co_return it and no
// failure path forgets the reset.
Error failed(const StreamPtr& raw, const std::string& what, const std::string& why) {
  raw->reset();
  return makeError(what + ": " + why);
}

// Both sides after security: the dialer offers, the listener picks.
Task<Result<UpgradedConnection>> selectMuxer(boost::asio::any_io_executor executor,
                                             SecureConnection secure,
                                             const UpgradeSettings& settings, MuxerRole role) {
  // Can only be checked now, as the handshake is what tells who the remote peer is. It covers both
  // roles, for instance when we dial one of our own addresses.
  if (secure.remotePeer == settings.localPeer) {
    secure.stream->reset();
    co_return makeError("connection to self refused");
  }
  auto ids = muxerIds(settings);
  // (co_await inside ?: is miscompiled by g++ 12; hence the branches)
  std::optional<Result<std::string>> negotiated;
  if (role == MuxerRole::kInitiator) {
    negotiated = co_await multistream::selectProtocol(*secure.stream, ids);
  } else {
    negotiated = co_await multistream::negotiate(*secure.stream, ids);
  }
  // Both branches have set it, so it holds a value here.
  Result<std::string>& chosen = *negotiated;
  if (!chosen) {
    secure.stream->reset();
    co_return makeError("muxer negotiation: " + chosen.message());
  }
  const Muxer* muxer = findMuxer(settings, *chosen);
  // Covers a negotiated ID that matches no configured muxer.
  if (muxer == nullptr) {
    secure.stream->reset();
    co_return makeError("muxer negotiation: unexpected " + *chosen);
  }
  UpgradedConnection upgraded;
  // The muxer gets the role used in the negotiation, so the two ends of a connection take opposite
  // ones. It shares the stream, while the peer ID and key below are moved out of `secure`.
  upgraded.muxed = muxer->create(executor, secure.stream, role);
  upgraded.remotePeer = std::move(secure.remotePeer);
  upgraded.remoteKey = std::move(secure.remoteKey);
  upgraded.muxer = *chosen;
  co_return upgraded;
}

}  // namespace

Task<Result<UpgradedConnection>> upgradeOutbound(boost::asio::any_io_executor executor,
                                                 StreamPtr raw, const UpgradeSettings& settings,
                                                 PeerId expected) {
  const std::vector<std::string> ids = securityIds(settings);
  if (ids.size() == 1) {
    // One protocol to offer: its handshake starts in the same round trip as
    // the offer, and a refusal shows as the handshake's first read failing.
    auto offered = co_await multistream::selectLazily(raw, ids.front());
    if (!offered) co_return failed(raw, "security negotiation", offered.message());
    // The handshake sees an ordinary stream; `offered` is kept so that refusal() can be asked
    // afterwards.
    StreamPtr insecure = *offered;
    auto secure = co_await settings.security.front().handshake(insecure, settings.identity,
                                                               std::move(expected));
    // Asked before the handshake's own error is reported, so that the message names the refusal
    // and not the failed read it led to.
    if (!secure && (*offered)->refusal()) {
      co_return failed(raw, "security negotiation", (*offered)->refusal()->message);
    }
    if (!secure) co_return failed(raw, "security handshake", secure.message());
    co_return co_await selectMuxer(executor, std::move(*secure), settings, MuxerRole::kInitiator);
  }
  // With several protocols on offer the handshake has to wait for the answer, since its first
  // bytes depend on the one chosen.
  auto selected = co_await multistream::selectProtocol(*raw, ids);
  if (!selected) co_return failed(raw, "security negotiation", selected.message());
  const SecurityProtocol* security = findSecurity(settings, *selected);
  if (security == nullptr) co_return failed(raw, "security negotiation", "unexpected " + *selected);
  // The expected peer goes into the handshake; selectMuxer compares the remote peer only with our
  // own ID.
  auto secure = co_await security->handshake(raw, settings.identity, std::move(expected));
  if (!secure) co_return failed(raw, "security handshake", secure.message());
  co_return co_await selectMuxer(executor, std::move(*secure), settings, MuxerRole::kInitiator);
}

Task<Result<UpgradedConnection>> upgradeInbound(boost::asio::any_io_executor executor,
                                                StreamPtr raw, const UpgradeSettings& settings) {
  const std::vector<std::string> ids = securityIds(settings);
  auto selected = co_await multistream::negotiate(*raw, ids);
  if (!selected) co_return failed(raw, "security negotiation", selected.message());
  const SecurityProtocol* security = findSecurity(settings, *selected);
  if (security == nullptr) co_return failed(raw, "security negotiation", "unexpected " + *selected);
  // Left empty because a listener cannot know who is calling. The handshake's result carries the
  // peer's ID.
  std::optional<PeerId> anyone;
  auto secure = co_await security->handshake(raw, settings.identity, std::move(anyone));
  if (!secure) co_return failed(raw, "security handshake", secure.message());
  co_return co_await selectMuxer(executor, std::move(*secure), settings, MuxerRole::kResponder);
}

}  // namespace p2p
