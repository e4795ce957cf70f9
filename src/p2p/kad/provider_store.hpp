// Provider records (ADD_PROVIDER): which peers say they provide a key, in
// memory, each kept for the record TTL after it was last added. Bounded in
// keys and in providers per key; a full store refuses new keys and a full
// key refuses new providers. Addresses are not kept here: they go to the
// host's peer store. The clock is injected.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/kad/record_store.hpp"

namespace p2p::kad {

struct ProviderLimits {
  std::chrono::milliseconds ttl{std::chrono::hours(36)};
  // Keys are content IDs, well below this.
  std::size_t maxKeyBytes = 256;
  std::size_t maxKeys = 8192;
  std::size_t maxProvidersPerKey = 64;
};

class ProviderStore {
 public:
  ProviderStore(ProviderLimits limits, StoreClock clock);

  Status add(ByteView key, const PeerId& provider);
  // Providers of `key` that have not expired, most recently added last.
  std::vector<PeerId> providers(ByteView key);

  void expire();
  std::size_t keys() const { return keys_.size(); }

 private:
  struct Entry {
    PeerId provider;
    std::chrono::steady_clock::time_point expires;
  };

  ProviderLimits limits_;
  StoreClock clock_;
  std::map<Bytes, std::vector<Entry>> keys_;
};

}  // namespace p2p::kad
