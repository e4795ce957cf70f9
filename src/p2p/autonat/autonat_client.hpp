// The asking side of AutoNAT v1: peers that offer "/libp2p/autonat/1.0.0" are
// asked to dial us back on our advertised and observed addresses; their
// answers decide our reachability, which the host announces to its
// subscribers (the DHT switches its mode on it). We never serve the protocol.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "p2p/autonat/reachability_tracker.hpp"
#include "p2p/host/host.hpp"

namespace p2p::autonat {

struct ClientConfig {
  // One question: stream, request, the server's dial-back (which it bounds
  // itself, usually well under 30 s) and the answer.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};
  // A server is asked again after this long, and the connected servers are
  // asked again on this schedule: addresses and NATs change.
  std::chrono::milliseconds recheckInterval{std::chrono::minutes(15)};
  // Questions under way at once; each makes a server dial us, so a node with
  // many peers does not make them all dial at the same moment.
  std::size_t maxInFlight = 3;
  // Our addresses sent in one request; more would only make servers dial
  // addresses that are unlikely to be reachable.
  std::size_t maxAddresses = 16;
  ReachabilityConfig reachability;
};

// What a peer reports seeing us at is the address our connection to it came
// from: its IP is what the outside sees of us, but its port was picked for
// that outbound connection and nothing listens there (a real server's
// dial-back to it is refused, and one server that finds our connection
// already open on that address counts it as reached). So a question carries
// the observed IP with the port of each listen address of the same kind
// (/ip4|ip6/<observed IP>/tcp/<our port>, with the same tail such as /ws).
std::vector<Multiaddr> withListenPorts(const Multiaddr& observed,
                                       const std::vector<Multiaddr>& listening);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Follows the host's events from now on and asks servers as they appear.
  static std::shared_ptr<Client> start(const std::shared_ptr<Host>& host, ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stops following events and the schedule; questions under way end
  // without effect. Idempotent; dropping the client does the same. Like
  // every call here, only on the host's I/O thread.
  void stop();

  // Asks `server` (connected, offering the protocol) and records the answer:
  // the response status, or why there was none.
  Task<Result<std::int32_t>> ask(PeerId server);

  Reachability reachability() const { return tracker_.reachability(); }

  Client(std::weak_ptr<Host> host, ClientConfig config);

 private:
  void onEvent(const HostEvent& event);
  void maybeAsk(const PeerId& server);
  Task<void> askInBackground(PeerId server);
  Task<Result<std::int32_t>> exchange(std::shared_ptr<Host> host, PeerId server);
  static Task<void> recheckLoop(std::weak_ptr<Client> weak,
                                std::shared_ptr<boost::asio::steady_timer> timer,
                                std::chrono::milliseconds interval);
  std::vector<Multiaddr> ourAddresses(const Host& host) const;

  std::weak_ptr<Host> host_;
  ClientConfig config_;
  ReachabilityTracker tracker_;
  std::uint64_t subscription_ = 0;
  bool stopped_ = false;
  std::size_t inFlight_ = 0;
  // When each connected server was last asked; forgotten when it leaves.
  std::map<PeerId, std::chrono::steady_clock::time_point> lastAsked_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace p2p::autonat
