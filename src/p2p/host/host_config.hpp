// Everything a host is built from. The lists of transports, security
// protocols and muxers start empty: defaultHostConfig()
// (default_host_config.hpp) fills them with the usual ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "p2p/common/log_hook.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/host/redial_policy.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/muxer/muxed_connection.hpp"
#include "p2p/security/security.hpp"
#include "p2p/transport/transport.hpp"

namespace p2p {

struct HostTimeouts {
  // Dialling one peer, all its addresses together.
  std::chrono::milliseconds dial{std::chrono::seconds(60)};
  // Security and muxer negotiation of one new connection.
  std::chrono::milliseconds upgrade{std::chrono::seconds(30)};
  // One identify exchange (asking, answering, push, delta).
  std::chrono::milliseconds identify{std::chrono::seconds(30)};
  // An inbound connection that sends no byte this long after accept is
  // dropped; an honest dialler speaks first and at once.
  std::chrono::milliseconds inboundFirstBytes{std::chrono::seconds(10)};
  // Agreeing on the protocol of one stream, either side.
  std::chrono::milliseconds streamNegotiation{std::chrono::seconds(10)};
  // A ping stream left silent this long is cut off.
  std::chrono::milliseconds pingIdle{std::chrono::seconds(60)};
};

struct HostConfig {
  PrivateKey identity;
  // Transports in order of preference: an address is dialled or listened on
  // by the first that takes it. A relay transport is appended here.
  std::vector<TransportFactory> transports;
  // Addresses to listen on (/ip4|ip6/<addr>/tcp/<port>, with /ws for
  // WebSocket); may be empty.
  std::vector<Multiaddr> listenAddrs;
  // Security protocols in order of preference; as listener the host accepts
  // exactly these. The node uses secio alone; tests against peers without
  // secio add plaintext (p2p/plaintext).
  std::vector<SecurityProtocol> security;
  // Muxers in order of preference (yamux::muxer(config),
  // mplex::muxer(config)), each with its settings; as listener the host
  // accepts exactly these.
  std::vector<Muxer> muxers;
  // What identify announces as our implementation.
  std::string agentVersion = "p2p-host/0.1.0";
  HostTimeouts timeouts;
  // Inbound connections still in their handshake at once; a newcomer beyond
  // it displaces the oldest silent (else oldest) one (see pending_inbound.hpp).
  std::size_t maxPendingInbound = 64;
  // Dialling again peers whose connections died of errors (redial_policy.hpp).
  RedialLimits redial;
  LogHook log;
};

}  // namespace p2p
