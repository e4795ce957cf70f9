// Peer records: a peer's addresses with a sequence number, signed by the peer
// in an envelope, so that others can trust the addresses whoever relays them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/record/envelope.hpp"

namespace p2p {

// The domain that js-libp2p and go-libp2p sign peer records in (the multicodec
// name); the older "libp2p-routing-state" is refused by both.
inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
// Multicodec 0x0301 ("libp2p-peer-record") as an unsigned varint.
inline constexpr std::array<std::uint8_t, 2> kPeerRecordPayloadType{0x03, 0x01};

struct PeerRecord {
  PeerId peerId;
  std::uint64_t seq = 0;
  std::vector<Multiaddr> addrs;

  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// The record's protobuf form (the envelope payload).
Bytes encodePeerRecord(const PeerRecord& record);
// Addresses that do not decode are left out: the rest stays usable.
Result<PeerRecord> decodePeerRecord(ByteView payload);

// The marshalled envelope of a record for the key's own peer ID.
Result<Bytes> makeSignedPeerRecord(const PrivateKey& key, std::uint64_t seq,
                                   const std::vector<Multiaddr>& addrs);

// Opens an envelope that must hold a peer record signed by the peer it names.
Result<PeerRecord> openSignedPeerRecord(ByteView envelope);

// A signed peer record decoded and found to name the peer whose key it
// carries, its signature not checked yet: checking costs a public-key
// verification, which a holder that may never use the addresses puts off
// until it does. Not to be used before check() succeeded.
struct UncheckedPeerRecord {
  PeerRecord record;
  Envelope envelope;

  Status check() const;
};

// openSignedPeerRecord without the signature check.
Result<UncheckedPeerRecord> readSignedPeerRecord(ByteView envelope);

}  // namespace p2p
