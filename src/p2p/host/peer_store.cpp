/*
 * Keeps one record per peer in a hash map and bounds what goes into it. Writers reach a record
 * through recordFor(), which creates it and first makes room when the store is full; the const
 * readers use find() and create nothing. Signed addresses are parked in the record's unchecked
 * slot, and settle() moves them into the address map when addresses() reads them or a newer signed
 * record arrives. Expired addresses are cleared out as records are touched, not by a timer.
 */
#include "p2p/host/peer_store.hpp"

#include <algorithm>

namespace p2p {

namespace {

// supports() searches the protocol list by bisection, so each change to that list has to end with
// this call.
void sortUnique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// An address whose expiry equals now counts as expired, matching the strict comparison in
// addresses().
void dropExpired(std::map<Multiaddr, PeerStore::Clock::time_point>& addresses,
                 PeerStore::Clock::time_point now) {
  std::erase_if(addresses, [now](const auto& entry) { return entry.second <= now; });
}

// A known address is refreshed even when the map is full; the cap only turns away new ones. An
// address good for another 60 minutes that is added again for 2 minutes keeps its 60.
void merge(std::map<Multiaddr, PeerStore::Clock::time_point>& known,
           const std::vector<Multiaddr>& addresses, PeerStore::Clock::time_point expiry) {
  for (const auto& address : addresses) {
    auto found = known.find(address);
    if (found != known.end()) {
      found->second = std::max(found->second, expiry);
    } else if (known.size() < PeerStore::kMaxAddressesPerPeer) {
      known.emplace(address, expiry);
    }
  }
}

}  // namespace

// Room is made before the insertion, so the new and still empty record cannot be swept away as
// useless. The returned reference survives later insertions, since unordered_map does not move its
// elements, but not the erasure of that record.
PeerStore::Record& PeerStore::recordFor(const PeerId& peer) {
  auto found = records_.find(peer);
  if (found != records_.end()) return found->second;
  if (records_.size() >= kMaxPeers) makeRoom();
  return records_[peer];
}

const PeerStore::Record* PeerStore::find(const PeerId& peer) const {
  auto found = records_.find(peer);
  return found == records_.end() ? nullptr : &found->second;
}

// Forgets peers of which no live address is left and that are not kept; at
// worst the store grows past its bound by the peers that are still useful.
void PeerStore::makeRoom() {
  // One time is read for the whole sweep, so all records are judged by the same moment.
  const auto now = clock_();
  for (auto it = records_.begin(); it != records_.end();) {
    dropExpired(it->second.addresses, now);
    if (it->second.unchecked && it->second.unchecked->expiry <= now) it->second.unchecked.reset();
    // The keep predicate is asked last, only for records with no addresses left; with no predicate
    // set, such records are erased along with their key and protocols.
    const bool useless =
        it->second.addresses.empty() && !it->second.unchecked && !(keep_ && keep_(it->first));
    it = useless ? records_.erase(it) : std::next(it);
  }
}

void PeerStore::addAddresses(const PeerId& peer, const std::vector<Multiaddr>& addresses,
                             Clock::duration ttl) {
  // Returning early keeps an empty list from creating a record or setting off a sweep.
  if (addresses.empty()) return;
  auto& record = recordFor(peer);
  const auto now = clock_();
  // Expired entries go first, so that they do not take up places under the per-peer cap.
  dropExpired(record.addresses, now);
  merge(record.addresses, addresses, now + ttl);
}

void PeerStore::addSignedAddresses(const PeerId& peer, UncheckedPeerRecord signedRecord,
                                   std::vector<Multiaddr> fallback, Clock::duration ttl) {
  auto& record = recordFor(peer);
  // There is a single unchecked slot; settling first saves the waiting record's addresses from
  // being overwritten.
  settle(peer, record);
  record.unchecked =
      UncheckedAddresses{std::move(signedRecord), std::move(fallback), clock_() + ttl};
}

void PeerStore::settle(const PeerId& peer, Record& record) {
  if (!record.unchecked) return;
  // Moving the value out leaves the optional engaged, so it is reset explicitly; otherwise the
  // next call would settle a moved-from record.
  UncheckedAddresses unchecked = std::move(*record.unchecked);
  record.unchecked.reset();
  const auto now = clock_();
  dropExpired(record.addresses, now);
  // The expiry was fixed when the record arrived. If it has passed unread, the costly signature
  // check is skipped altogether.
  if (unchecked.expiry <= now) return;
  auto checked = unchecked.record.check();
  if (checked) {
    // Merging with the original expiry means a late check does not extend the lifetime: a record
    // taken for 1 hour and read after 40 minutes gives its addresses 20 more.
    merge(record.addresses, unchecked.record.record.addrs, unchecked.expiry);
    return;
  }
  if (recordProblemLog_) recordProblemLog_(peer, "signed peer record: " + checked.message());
  merge(record.addresses, unchecked.fallback, unchecked.expiry);
}

std::vector<Multiaddr> PeerStore::addresses(const PeerId& peer) {
  auto found = records_.find(peer);
  if (found == records_.end()) return {};
  Record* record = &found->second;
  settle(peer, *record);
  const auto now = clock_();
  std::vector<std::pair<Clock::time_point, Multiaddr>> live;
  for (const auto& [address, expiry] : record->addresses) {
    if (expiry > now) live.emplace_back(expiry, address);
  }
  // Longest-lived addresses come first; the stable sort leaves equal expiries in the map's address
  // order, so the result is repeatable.
  std::stable_sort(live.begin(), live.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Multiaddr> result;
  for (auto& entry : live) result.push_back(std::move(entry.second));
  return result;
}

void PeerStore::setPublicKey(const PeerId& peer, const PublicKey& key) {
  // A key that does not hash or decode to this peer ID is ignored, and no record is created for
  // it.
  if (!peer.matches(key)) return;
  recordFor(peer).key = key;
}

std::optional<PublicKey> PeerStore::publicKey(const PeerId& peer) const {
  const Record* record = find(peer);
  if (record != nullptr && record->key) return record->key;
  // Some peer IDs carry the key inside them, so a key can be found even for a peer without a
  // record.
  return peer.extractPublicKey();
}

void PeerStore::setProtocols(const PeerId& peer, const std::vector<std::string>& protocols) {
  auto& record = recordFor(peer);
  // The cap applies before duplicates are removed: of 600 entries the first 512 are taken, and
  // then sorted and made unique.
  record.protocols.assign(
      protocols.begin(), protocols.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(protocols.size(), kMaxProtocolsPerPeer)));
  sortUnique(record.protocols);
}

void PeerStore::updateProtocols(const PeerId& peer, const std::vector<std::string>& added,
                                const std::vector<std::string>& removed) {
  auto& record = recordFor(peer);
  // Removal runs before addition, which frees places under the cap and leaves a protocol named in
  // both lists present.
  std::erase_if(record.protocols, [&removed](const std::string& protocol) {
    return std::find(removed.begin(), removed.end(), protocol) != removed.end();
  });
  for (const auto& protocol : added) {
    if (record.protocols.size() >= kMaxProtocolsPerPeer) break;
    record.protocols.push_back(protocol);
  }
  sortUnique(record.protocols);
}

std::vector<std::string> PeerStore::protocols(const PeerId& peer) const {
  const Record* record = find(peer);
  return record == nullptr ? std::vector<std::string>{} : record->protocols;
}

bool PeerStore::supports(const PeerId& peer, const std::string& protocol) const {
  const Record* record = find(peer);
  return record != nullptr &&
         std::binary_search(record->protocols.begin(), record->protocols.end(), protocol);
}

void PeerStore::setAgentVersion(const PeerId& peer, const std::string& version) {
  recordFor(peer).agentVersion = version;
}

std::optional<std::string> PeerStore::agentVersion(const PeerId& peer) const {
  const Record* record = find(peer);
  return record == nullptr ? std::nullopt : record->agentVersion;
}

void PeerStore::setProtocolVersion(const PeerId& peer, const std::string& version) {
  recordFor(peer).protocolVersion = version;
}

std::optional<std::string> PeerStore::protocolVersion(const PeerId& peer) const {
  const Record* record = find(peer);
  return record == nullptr ? std::nullopt : record->protocolVersion;
}

std::vector<PeerId> PeerStore::peers() const {
  std::vector<PeerId> result;
  result.reserve(records_.size());
  for (const auto& entry : records_) result.push_back(entry.first);
  return result;
}

}  // namespace p2p
