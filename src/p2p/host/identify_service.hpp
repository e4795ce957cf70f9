// Identify as the host runs it: asks every new connection's peer who it is,
// answers the same question, pushes our changes to connected peers, and
// takes pushes and deltas from them. Lives inside the host, on its thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/host/connection.hpp"
#include "p2p/identify/identify_message.hpp"

namespace p2p {

class Host;
struct ProtocolStream;

class IdentifyService {
 public:
  explicit IdentifyService(Host& host) : host_(host) {}

  // Registers the identify, push and delta handlers on the host.
  void install();
  // Asks the peer of a new connection; the connection's identify-done flag is
  // set when that ends, either way.
  void startExchange(const ConnectionPtr& connection);
  // Pushes our identify to connected peers that take pushes, soon; changes
  // made together are pushed once.
  void schedulePush();

  // Our identify message as the peer on `connection` gets it.
  identify::IdentifyMessage ownMessage(const ConnectionInfo& connection);

 private:
  Task<void> ask(ConnectionPtr connection);
  Task<void> answer(ProtocolStream stream);
  Task<void> receiveUpdate(ProtocolStream stream, bool deltaOnly);
  Task<void> pushAll();
  Task<void> pushTo(ConnectionPtr connection);
  Task<void> pushWhenKnown(ConnectionPtr connection);

  // Stores what a peer told us; false when the message is not acceptable.
  bool apply(const ConnectionInfo& connection, const identify::IdentifyMessage& message,
             bool fullIdentify);
  void noteObservedAddress(const Multiaddr& address);
  std::optional<Bytes> signedPeerRecord(const std::vector<Multiaddr>& addresses);

  Host& host_;
  bool pushScheduled_ = false;
  std::vector<Multiaddr> recordAddresses_;
  std::optional<Bytes> record_;
  std::uint64_t recordSeq_ = 0;
};

}  // namespace p2p
