/*
 * Picks a transport by asking each in list order, so earlier entries win, and spots relayed
 * addresses by a circuit component at any position.
 */
#include "p2p/transport/transport.hpp"

namespace p2p {

bool isRelayedAddress(const Multiaddr& address) {
  for (const auto& part : address.components()) {
    if (part.code == proto::kP2pCircuit) return true;
  }
  return false;
}

TransportPtr transportFor(const std::vector<TransportPtr>& transports, const Multiaddr& address) {
  for (const auto& transport : transports) {
    if (transport->canDial(address)) return transport;
  }
  return nullptr;
}

}  // namespace p2p
