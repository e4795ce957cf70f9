/*
 * Maps each key to a list of providers ordered by when they were last added, each with its own
 * expiry time. add() purges expired entries before it checks the limits, so stale ones do not take
 * up room, while providers() only filters them out and leaves the store unchanged.
 */
#include "p2p/kad/provider_store.hpp"

#include <algorithm>
#include <utility>

namespace p2p::kad {

ProviderStore::ProviderStore(ProviderLimits limits, StoreClock clock)
    : limits_(limits), clock_(std::move(clock)) {}

Status ProviderStore::add(ByteView key, const PeerId& provider) {
  if (key.empty()) return makeError("provider record without a key");
  if (key.size() > limits_.maxKeyBytes) return makeError("provider key too long");
  expire();
  Bytes owned(key.begin(), key.end());
  auto found = keys_.find(owned);
  if (found == keys_.end()) {
    if (keys_.size() >= limits_.maxKeys) return makeError("provider store is full");
    found = keys_.emplace(std::move(owned), std::vector<Entry>{}).first;
  }
  auto& entries = found->second;
  const auto expires = clock_() + limits_.ttl;
  auto same = std::find_if(entries.begin(), entries.end(),
                           [&provider](const Entry& entry) { return entry.provider == provider; });
  // Removing and appending renews the expiry and moves the provider to the end. A known provider
  // skips the limit: with 64 entries it can still renew, while a 65th is refused.
  if (same != entries.end()) {
    entries.erase(same);
  } else if (entries.size() >= limits_.maxProvidersPerKey) {
    return makeError("too many providers for one key");
  }
  entries.push_back(Entry{provider, expires});
  return {};
}

std::vector<PeerId> ProviderStore::providers(ByteView key) {
  std::vector<PeerId> out;
  auto found = keys_.find(Bytes(key.begin(), key.end()));
  if (found == keys_.end()) return out;
  const auto now = clock_();
  for (const auto& entry : found->second) {
    // Matches expire(): an entry whose time equals now already counts as expired.
    if (entry.expires > now) out.push_back(entry.provider);
  }
  return out;
}

void ProviderStore::expire() {
  const auto now = clock_();
  for (auto it = keys_.begin(); it != keys_.end();) {
    std::erase_if(it->second, [now](const Entry& entry) { return entry.expires <= now; });
    // Keys left without providers are removed too, since they would still count towards maxKeys.
    it = it->second.empty() ? keys_.erase(it) : std::next(it);
  }
}

}  // namespace p2p::kad
