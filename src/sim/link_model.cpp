/*
 * Works out when bytes sent from one node reach another. The round trip comes from a hash of seed
 * and pair, so it needs no table; busy time and last arrival are kept per direction until forget()
 * drops them.
 */
#include "sim/link_model.hpp"

#include <algorithm>

namespace mirl::sim {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

Links::Links(LinkModel model, std::uint64_t seed) : model_(model), seed_(seed), random_(seed) {}

Duration Links::rtt(NodeIndex a, NodeIndex b) const {
  // Ordered so that both directions of a pair get the same round trip.
  const auto low = std::min(a, b);
  const auto high = std::max(a, b);
  const std::uint64_t draw = mix(seed_ ^ mix(static_cast<std::uint64_t>(low) << 32 | high));
  // The top 53 bits give a fraction in [0, 1): at 0.25, a range of 20 to 100 ms gives 40 ms.
  const double unit = static_cast<double>(draw >> 11) / static_cast<double>(1ULL << 53);
  const auto span = static_cast<double>((model_.rttMax - model_.rttMin).count());
  return model_.rttMin + Duration(static_cast<Duration::rep>(unit * span));
}

Time Links::arrival(NodeIndex from, NodeIndex to, std::size_t bytes, Time now) {
  // With a fixed delay per pair and nothing to queue behind, what is sent
  // later arrives later (callers send in time order): no state needed.
  if (model_.bytesPerSecond <= 0 && model_.loss <= 0) return now + oneWay(from, to);
  Direction& link = directions_[key(from, to)];
  Time sent = now;
  if (model_.bytesPerSecond > 0) {
    const auto wire = std::chrono::duration<double>(static_cast<double>(bytes) / model_.bytesPerSecond);
    sent = std::max(now, link.busyUntil) + std::chrono::duration_cast<Duration>(wire);
    link.busyUntil = sent;
  }
  Time arrives = sent + oneWay(from, to);
  if (model_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < model_.loss) {
    arrives += std::max(model_.retransmitTimeout, rtt(from, to));
  }
  // As on a TCP stream, nothing overtakes: a lost send holds back later ones in its direction.
  arrives = std::max(arrives, link.lastArrival);
  link.lastArrival = arrives;
  return arrives;
}

void Links::forget(NodeIndex a, NodeIndex b) {
  directions_.erase(key(a, b));
  directions_.erase(key(b, a));
}

}  // namespace mirl::sim
