// Which lost peers to dial again, and when. A peer whose last connection
// ended with an error (the network failed it: a reset, a timeout) is dialled
// again after a pause that doubles with each failed attempt up to a cap,
// until a connection to it exists again or the give-up time since the loss
// has passed. A peer that closed its connection cleanly left on purpose and
// is not dialled. No I/O, no clock: the driver passes the time, dials the
// peers that due() hands out and reports each dial's end.
//
// Why the cap matters: an outage that cut every connection is over when the
// network heals, and the first attempt after the heal joins the two sides
// again. With the cap at 20 s and a dial that can hang up to its 60 s limit
// (SYNs into a blackhole, retried by the kernel at 1, 3, 7, 15, 31 s), the
// next attempt after a heal starts within 20 s + 29 s of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/crypto/peer_id.hpp"

namespace p2p {

struct RedialLimits {
  // Off in a bare host; the node turns it on.
  bool enabled = false;
  // From the loss to the first attempt: long enough for a peer that merely
  // restarts to be listening again, short enough to hide a blink.
  std::chrono::milliseconds firstPause{std::chrono::seconds(1)};
  // The longest pause between two attempts (see above).
  std::chrono::milliseconds maxPause{std::chrono::seconds(20)};
  // After this long without success the peer is left to discovery, which
  // announces every hour.
  std::chrono::milliseconds giveUpAfter{std::chrono::hours(1)};
  // Peers waiting to be dialled again at once; beyond it the peer lost
  // longest ago is given up, so a mass loss cannot grow the table without end.
  std::size_t maxPeers = 256;
};

class RedialPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RedialPolicy(RedialLimits limits) : limits_(limits) {}

  // The last connection to `peer` ended; `byError` when it did not close
  // cleanly. A clean end forgets the peer (also one waiting to be redialled).
  void connectionLost(const PeerId& peer, bool byError, Clock::time_point now);
  // A connection to `peer` exists again (ours or theirs): nothing to do.
  void connected(const PeerId& peer);
  // Peers whose attempt is due; each is now in flight until dialEnded().
  std::vector<PeerId> due(Clock::time_point now);
  // The attempt handed out by due() ended. A failure waits the next pause,
  // doubled from the last; a peer whose next attempt would start after its
  // give-up time is forgotten.
  void dialEnded(const PeerId& peer, bool connectedNow, Clock::time_point now);
  // When the next attempt falls due (none when nothing waits or every
  // waiting peer is in flight).
  std::optional<Clock::time_point> nextDue() const;

  bool waiting(const PeerId& peer) const { return peers_.contains(peer); }
  std::size_t size() const { return peers_.size(); }
  void clear() { peers_.clear(); }

 private:
  struct Entry {
    Clock::time_point lostAt;
    Clock::time_point nextAt;
    std::chrono::milliseconds pause;
    bool inFlight = false;
  };

  void dropOldest();

  RedialLimits limits_;
  std::unordered_map<PeerId, Entry> peers_;
};

}  // namespace p2p
