/*
 * Keeps the peers of one lookup in a map sorted by XOR distance to the target, so a walk from the
 * front goes from nearest to farthest. The driver alternates next(), which marks peers waiting,
 * with answered() or failed() for each of them, until finished(). Peers enter through see(), which
 * skips self and duplicates and caps the map. next() and finished() walk the same window of
 * nearest peers.
 */
#include "p2p/kad/lookup.hpp"

namespace p2p::kad {

Lookup::Lookup(const Key& target, const PeerId& self, LookupConfig config,
               const std::vector<PeerId>& seeds)
    : target_(target), self_(self), config_(config) {
  for (const auto& peer : seeds) see(peer, 1);
}

void Lookup::see(const PeerId& peer, std::size_t wave) {
  if (peer == self_) return;
  // With the target fixed, different positions give different distances, so the distance is the
  // peer's identity as well as its sort order. A second sighting leaves the existing state and
  // wave alone.
  const Key at = distance(keyOf(peer), target_);
  if (candidates_.contains(at)) return;
  if (candidates_.size() >= config_.maxTracked) {
    // Make room by dropping the farthest peer not yet asked, if the
    // newcomer is closer than it; otherwise the newcomer is not kept.
    for (auto it = candidates_.rbegin(); it != candidates_.rend(); ++it) {
      if (it->second.state != State::kNotAsked) continue;
      if (!(at < it->first)) return;
      // A reverse iterator's base() lies one element after it in forward order, so std::next makes
      // this erase the entry just examined.
      candidates_.erase(std::next(it).base());
      break;
    }
    if (candidates_.size() >= config_.maxTracked) return;
  }
  candidates_.emplace(at, Candidate{peer, State::kNotAsked, wave});
}

Lookup::Candidate* Lookup::find(const PeerId& peer) {
  auto found = candidates_.find(distance(keyOf(peer), target_));
  return found == candidates_.end() ? nullptr : &found->second;
}

const Lookup::Candidate* Lookup::find(const PeerId& peer) const {
  auto found = candidates_.find(distance(keyOf(peer), target_));
  return found == candidates_.end() ? nullptr : &found->second;
}

std::vector<PeerId> Lookup::next() {
  std::vector<PeerId> out;
  // Only peers inside the window that decides the end are worth asking.
  std::size_t seen = 0;
  std::size_t standing = 0;
  for (auto& [at, candidate] : candidates_) {
    if (inFlight_ >= config_.concurrency) break;
    // Failed peers count as seen but not as standing. With k = 20 and resiliency = 3, if 18 of the
    // nearest 20 failed, standing is 2 and the walk goes on to the 21st.
    if (seen >= config_.k && standing >= config_.resiliency) break;
    ++seen;
    if (candidate.state != State::kFailed) ++standing;
    if (candidate.state != State::kNotAsked) continue;
    candidate.state = State::kWaiting;
    ++inFlight_;
    ++queried_;
    if (candidate.wave > rounds_) rounds_ = candidate.wave;
    out.push_back(candidate.peer);
  }
  return out;
}

void Lookup::answered(const PeerId& peer, const std::vector<PeerId>& closerPeers) {
  Candidate* candidate = find(peer);
  // Accepting only a waiting peer keeps a repeated or unasked report from counting inFlight_ down
  // twice.
  if (candidate == nullptr || candidate->state != State::kWaiting) return;
  candidate->state = State::kAnswered;
  --inFlight_;
  const std::size_t wave = candidate->wave + 1;
  for (const auto& closer : closerPeers) see(closer, wave);
}

void Lookup::failed(const PeerId& peer) {
  Candidate* candidate = find(peer);
  if (candidate == nullptr || candidate->state != State::kWaiting) return;
  candidate->state = State::kFailed;
  --inFlight_;
}

bool Lookup::finished() const {
  // Walk outwards until both the k closest and the `resiliency` closest
  // not failed are covered; any of them still open keeps the lookup going.
  std::size_t seen = 0;
  std::size_t standing = 0;
  for (const auto& [at, candidate] : candidates_) {
    if (seen >= config_.k && standing >= config_.resiliency) break;
    if (candidate.state == State::kNotAsked || candidate.state == State::kWaiting) return false;
    ++seen;
    if (candidate.state != State::kFailed) ++standing;
  }
  // Without candidates the loop is skipped, so a lookup with no seeds is finished at once.
  return true;
}

std::vector<PeerId> Lookup::closestAnswered() const {
  std::vector<PeerId> out;
  for (const auto& [at, candidate] : candidates_) {
    if (out.size() >= config_.k) break;
    if (candidate.state == State::kAnswered) out.push_back(candidate.peer);
  }
  return out;
}

Lookup::State Lookup::state(const PeerId& peer) const {
  const Candidate* candidate = find(peer);
  return candidate == nullptr ? State::kNotAsked : candidate->state;
}

}  // namespace p2p::kad
