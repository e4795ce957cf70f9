// The transport seam: how raw connections are dialled and accepted. Each
// transport says which addresses it takes; the host asks every registered
// transport in turn and uses the first that takes an address. TCP and
// WebSocket live here; a relay transport plugs in the same way, dialling over
// a stream of another connection through the host it is given.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/common/log_hook.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/net/deadline.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

class Host;

// A connection before security and multiplexing.
struct RawConnection {
  StreamPtr stream;
  Multiaddr localAddr;   // empty when unknown
  Multiaddr remoteAddr;  // the peer's end as we see it
  // Carried over another peer's connection (a relay): ranked below direct
  // connections when the host picks one.
  bool relayed = false;
};

// Accepts raw connections on one address.
class Listener {
 public:
  virtual ~Listener() = default;
  // The address really bound (port 0 replaced by the chosen port).
  virtual const Multiaddr& address() const = 0;
  // The next connection; fails once closed (and on accept errors, after
  // which the caller may try again).
  virtual Task<Result<RawConnection>> accept() = 0;
  virtual void close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // For logs: "tcp", "websocket", ...
  virtual std::string_view name() const = 0;
  virtual bool canDial(const Multiaddr& address) const = 0;
  virtual bool canListen(const Multiaddr& address) const = 0;
  // Dials `address` (without any /p2p/<peer> suffix, except that a relayed
  // address ends in /p2p/<target>). `cancel` aborts the attempt: the dial
  // then fails with kCancelled.
  virtual Task<Result<RawConnection>> dial(Multiaddr address, CancelSlotPtr cancel) = 0;
  virtual Result<std::unique_ptr<Listener>> listen(const Multiaddr& address) = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

// What a transport is built with when the host starts.
struct TransportContext {
  boost::asio::any_io_executor executor;
  LogHook log;
  // The host that owns the transport, for transports that dial over streams
  // of other connections (relay). Never use it after the host is closed.
  std::weak_ptr<Host> host;
};

using TransportFactory = std::function<TransportPtr(const TransportContext&)>;

// Whether `address` goes through a relay (has /p2p-circuit): dialled only
// when no direct address of the peer worked.
bool isRelayedAddress(const Multiaddr& address);

// The first of `transports` that dials `address`, or null.
TransportPtr transportFor(const std::vector<TransportPtr>& transports, const Multiaddr& address);

}  // namespace p2p
