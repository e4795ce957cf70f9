// What the host knows about other peers, in memory: addresses with an expiry,
// public keys, protocols and the versions they announced. Used only on the
// I/O thread. Sizes are bounded, since much of it comes from peers.
//
// Addresses of a signed peer record wait unchecked until the peer's addresses
// are first read: most peers' addresses never are (we are connected already),
// and the check is a public-key verification, the largest cost of an identify.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/common/store_clock.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/record/peer_record.hpp"

namespace p2p {

class PeerStore {
 public:
  using Clock = std::chrono::steady_clock;

  // Addresses handed to connect: kept only long enough for the dial.
  static constexpr Clock::duration kTemporaryAddressTtl = std::chrono::minutes(2);
  // Addresses a peer announced through identify.
  static constexpr Clock::duration kIdentifiedAddressTtl = std::chrono::hours(1);

  static constexpr std::size_t kMaxAddressesPerPeer = 64;
  static constexpr std::size_t kMaxProtocolsPerPeer = 512;
  static constexpr std::size_t kMaxPeers = 10000;

  // Address expiry reads `clock`.
  explicit PeerStore(StoreClock clock = steadyStoreClock()) : clock_(std::move(clock)) {}

  // Adds or refreshes addresses; an address never loses time it already had.
  void addAddresses(const PeerId& peer, const std::vector<Multiaddr>& addresses,
                    Clock::duration ttl);
  // Addresses of the peer's signed record, or `fallback` (the peer's unsigned
  // ones) if its signature turns out bad, each for `ttl` from now. The check
  // waits until the peer's addresses are read; a record still waiting when
  // the next comes is checked then, so that the newer one waits instead.
  void addSignedAddresses(const PeerId& peer, UncheckedPeerRecord record,
                          std::vector<Multiaddr> fallback, Clock::duration ttl);
  // Told why a record's addresses were not used, when its check fails.
  using RecordProblemLog = std::function<void(const PeerId&, const std::string&)>;
  void setRecordProblemLog(RecordProblemLog log) { recordProblemLog_ = std::move(log); }

  // Addresses that have not expired, soonest-expiring last. Checks a signed
  // record that waits (see addSignedAddresses) first.
  std::vector<Multiaddr> addresses(const PeerId& peer);

  void setPublicKey(const PeerId& peer, const PublicKey& key);
  std::optional<PublicKey> publicKey(const PeerId& peer) const;

  void setProtocols(const PeerId& peer, const std::vector<std::string>& protocols);
  void updateProtocols(const PeerId& peer, const std::vector<std::string>& added,
                       const std::vector<std::string>& removed);
  std::vector<std::string> protocols(const PeerId& peer) const;
  bool supports(const PeerId& peer, const std::string& protocol) const;

  void setAgentVersion(const PeerId& peer, const std::string& version);
  std::optional<std::string> agentVersion(const PeerId& peer) const;
  void setProtocolVersion(const PeerId& peer, const std::string& version);
  std::optional<std::string> protocolVersion(const PeerId& peer) const;

  std::vector<PeerId> peers() const;

  // Peers for which `keep` holds are never dropped to make room (the host
  // keeps its connected peers).
  void setKeepPredicate(std::function<bool(const PeerId&)> keep) { keep_ = std::move(keep); }

 private:
  struct UncheckedAddresses {
    UncheckedPeerRecord record;
    std::vector<Multiaddr> fallback;
    Clock::time_point expiry;
  };
  struct Record {
    std::map<Multiaddr, Clock::time_point> addresses;  // address -> expiry
    std::optional<UncheckedAddresses> unchecked;
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;  // sorted, unique
    std::optional<std::string> agentVersion;
    std::optional<std::string> protocolVersion;
  };

  Record& recordFor(const PeerId& peer);
  // Checks the record's unchecked addresses, if any, and keeps what passes.
  void settle(const PeerId& peer, Record& record);
  const Record* find(const PeerId& peer) const;
  void makeRoom();

  StoreClock clock_;
  std::unordered_map<PeerId, Record> records_;
  std::function<bool(const PeerId&)> keep_;
  RecordProblemLog recordProblemLog_;
};

}  // namespace p2p
