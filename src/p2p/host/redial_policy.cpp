/*
 * Keeps one entry per lost peer, holding its loss time, next attempt and current pause.
 * connectionLost() adds the entry, due() marks it in flight, and dialEnded() either reschedules or
 * erases it. While an entry is in flight, nextDue() and dropOldest() pass over it, so each due()
 * needs a matching dialEnded().
 */
#include "p2p/host/redial_policy.hpp"

#include <algorithm>

namespace p2p {

void RedialPolicy::connectionLost(const PeerId& peer, bool byError, Clock::time_point now) {
  if (!byError) {
    peers_.erase(peer);
    return;
  }
  if (peers_.contains(peer)) return;  // already waiting: keep its schedule
  if (peers_.size() >= limits_.maxPeers) dropOldest();
  // Still full when every entry is in flight, as dropOldest() spares those; the new peer is then
  // not scheduled.
  if (peers_.size() >= limits_.maxPeers) return;
  peers_.emplace(peer, Entry{now, now + limits_.firstPause, limits_.firstPause, false});
}

void RedialPolicy::connected(const PeerId& peer) {
  peers_.erase(peer);
}

std::vector<PeerId> RedialPolicy::due(Clock::time_point now) {
  std::vector<PeerId> result;
  for (auto& [peer, entry] : peers_) {
    if (entry.inFlight || entry.nextAt > now) continue;
    entry.inFlight = true;
    result.push_back(peer);
  }
  return result;
}

void RedialPolicy::dialEnded(const PeerId& peer, bool connectedNow, Clock::time_point now) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) return;
  Entry& entry = found->second;
  if (!entry.inFlight) return;  // lost again after that dial connected: a new schedule runs
  // With the default limits the pauses run 1, 2, 4, 8, 16, 20, 20 s, counted from the end of the
  // failed dial.
  const auto pause = std::min(entry.pause * 2, limits_.maxPause);
  if (connectedNow || now + pause - entry.lostAt > limits_.giveUpAfter) {
    peers_.erase(found);
    return;
  }
  entry.inFlight = false;
  entry.pause = pause;
  entry.nextAt = now + pause;
}

std::optional<RedialPolicy::Clock::time_point> RedialPolicy::nextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [peer, entry] : peers_) {
    if (entry.inFlight) continue;
    if (!next || entry.nextAt < *next) next = entry.nextAt;
  }
  return next;
}

void RedialPolicy::dropOldest() {
  auto oldest = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (it->second.inFlight) continue;
    if (oldest == peers_.end() || it->second.lostAt < oldest->second.lostAt) oldest = it;
  }
  if (oldest != peers_.end()) peers_.erase(oldest);
}

}  // namespace p2p
