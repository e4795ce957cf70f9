// Identify as a protocol on the host: asks every new connection's peer who
// it is (the host's connection setup), answers the same question, pushes our
// changes to connected peers, and takes pushes and deltas from them. Uses
// only the public calls of the host, on its thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/host/host.hpp"
#include "p2p/identify/identify_message.hpp"

namespace p2p {

class IdentifyService {
 public:
  explicit IdentifyService(Host& host) : host_(host) {}
  ~IdentifyService();
  IdentifyService(const IdentifyService&) = delete;
  IdentifyService& operator=(const IdentifyService&) = delete;

  // Registers the identify, push and delta handlers and the connection
  // setup on the host, and follows changes of our protocols.
  void install();
  // Pushes our identify to connected peers that take pushes, soon; changes
  // made together are pushed once.
  void schedulePush();

  // Our identify message as the peer on `connection` gets it.
  identify::IdentifyMessage ownMessage(const ConnectionInfo& connection);

 private:
  Task<void> ask(ConnectionInfo connection);
  Task<void> answer(ProtocolStream stream);
  Task<void> receiveUpdate(ProtocolStream stream, bool deltaOnly);
  Task<void> pushAll();
  Task<void> pushWhenKnown(PeerId peer);

  // Stores what a peer told us; false when the message is not acceptable.
  bool apply(const ConnectionInfo& connection, const identify::IdentifyMessage& message,
             bool fullIdentify);
  std::optional<Bytes> signedPeerRecord(const std::vector<Multiaddr>& addresses);

  Host& host_;
  std::uint64_t subscription_ = 0;
  bool pushScheduled_ = false;
  std::vector<Multiaddr> recordAddresses_;
  std::optional<Bytes> record_;
  std::uint64_t recordSeq_ = 0;
  // Cleared when the service goes, so that a scheduled push finds it gone.
  std::shared_ptr<IdentifyService*> self_ = std::make_shared<IdentifyService*>(this);
};

}  // namespace p2p
