// Dials peers again whose connections died of errors, on the host's I/O
// thread, as RedialPolicy decides. The host tells it of every connection
// that comes and goes; it keeps the addresses a lost peer had, since those
// in the peer store may expire before an outage ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <unordered_map>
#include <vector>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/common/log_hook.hpp"
#include "p2p/host/redial_policy.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/net/async_signal.hpp"

namespace p2p {

class Host;

class Redialer : public std::enable_shared_from_this<Redialer> {
 public:
  // At most this many addresses of a peer are kept for its redials.
  static constexpr std::size_t kMaxAddresses = 16;

  Redialer(const boost::asio::any_io_executor& executor, std::weak_ptr<Host> host,
           RedialLimits limits, LogHook log);

  void start();
  void connectionAdded(const PeerId& peer);
  // `addresses`: where the peer can be dialled (its peer-store entries).
  void connectionRemoved(const PeerId& peer, bool lastOfPeer, bool byError,
                         std::vector<Multiaddr> addresses);
  void stop();

 private:
  Task<void> run();
  Task<void> redial(PeerId peer);

  boost::asio::any_io_executor executor_;
  std::weak_ptr<Host> host_;
  RedialPolicy policy_;
  LogHook log_;
  AsyncSignal changed_;
  bool stopped_ = false;
  std::unordered_map<PeerId, std::vector<Multiaddr>> addresses_;
};

}  // namespace p2p
