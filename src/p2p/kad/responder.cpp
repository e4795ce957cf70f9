/*
 * Builds the answer to one request in a single switch, starting from a reply that copies the
 * request's type and cluster level. An error return ends the request without an Answer, while an
 * Answer without a reply means nothing is sent. The lookups share closerPeers(), which reads the
 * routing table, and peerInfo(), which yields nothing for a peer without known addresses.
 * Addresses learned from ADD_PROVIDER are handed back in the Answer, so storing them is left to
 * the caller.
 */
#include "p2p/kad/responder.hpp"

#include <chrono>
#include <ctime>

#include "p2p/kad/peer_info.hpp"
#include "p2p/kad/record_validation.hpp"

namespace p2p::kad {

Bytes timeReceivedNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  // A four-digit year gives 20 characters, which fit with the terminator; `length` leaves the
  // terminator out.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return Bytes(text, text + length);
}

Responder::Responder(PeerId local, std::size_t bucketSize, const RoutingTable& table,
                     RecordStore& records, ProviderStore& providers, NodeView node)
    : local_(std::move(local)),
      bucketSize_(bucketSize),
      table_(table),
      records_(records),
      providers_(providers),
      node_(std::move(node)) {}

Result<Answer> Responder::answer(const PeerId& from, const Message& request) {
  Answer answer;
  Message reply;
  reply.type = request.type;
  reply.clusterLevelRaw = request.clusterLevelRaw;
  switch (request.type) {
    case MessageType::kPing:
      answer.reply = std::move(reply);
      return answer;
    case MessageType::kFindNode: {
      reply.key = request.key;
      // Handled before any lookup because the routing table never holds our own ID.
      if (request.key == local_.bytes()) {
        reply.closerPeers = {selfInfo()};
        answer.reply = std::move(reply);
        return answer;
      }
      // A peer we can name exactly is the whole answer.
      if (auto target = PeerId::fromBytes(request.key); target && *target != from) {
        if (auto info = peerInfo(*target)) {
          reply.closerPeers = {std::move(*info)};
          answer.reply = std::move(reply);
          return answer;
        }
      }
      reply.closerPeers = closerPeers(request.key, from);
      answer.reply = std::move(reply);
      return answer;
    }
    case MessageType::kGetValue: {
      if (request.key.empty()) return makeError("GET_VALUE without a key");
      reply.key = request.key;
      // With no stored record this stays empty, and the closer peers still let the requester
      // continue its search.
      reply.record = records_.get(request.key);
      reply.closerPeers = closerPeers(request.key, from);
      answer.reply = std::move(reply);
      return answer;
    }
    case MessageType::kPutValue: {
      if (!request.record) return makeError("PUT_VALUE without a record");
      // Validation comes before put(), so a record that fails it never reaches the store.
      auto valid = validateRecord(request.key, *request.record);
      if (!valid) return makeError("PUT_VALUE refused: " + valid.message());
      auto stored = records_.put(*request.record, node_.timeReceived());
      if (!stored) return makeError("PUT_VALUE refused: " + stored.message());
      // The echo is the request as received; the timeReceived stamp goes only to the store.
      answer.reply = request;
      return answer;
    }
    case MessageType::kGetProviders: {
      if (request.key.empty()) return makeError("GET_PROVIDERS without a key");
      reply.key = request.key;
      for (const auto& provider : providers_.providers(request.key)) {
        if (auto info = peerInfo(provider)) reply.providerPeers.push_back(std::move(*info));
      }
      reply.closerPeers = closerPeers(request.key, from);
      answer.reply = std::move(reply);
      return answer;
    }
    case MessageType::kAddProvider: {
      if (request.key.empty()) return makeError("ADD_PROVIDER without a key");
      // Only the sender may name itself a provider.
      for (const auto& info : request.providerPeers) {
        // Entries naming other peers are skipped without an error, so the sender's own entry still
        // counts.
        if (info.id != from.bytes()) continue;
        auto addresses = checkedAddresses(info.addrs);
        answer.senderAddresses.insert(answer.senderAddresses.end(), addresses.begin(),
                                      addresses.end());
        auto added = providers_.add(request.key, from);
        if (!added) answer.refusals.push_back(added.message());
      }
      return answer;
    }
  }
  return makeError("unknown request");
}

std::vector<PeerInfo> Responder::closerPeers(const Bytes& key, const PeerId& requester) const {
  std::vector<PeerInfo> out;
  // One more than k, in case the requester is among them.
  for (const auto& peer : table_.closest(keyOf(ByteView(key)), bucketSize_ + 1)) {
    // With a bucketSize_ of 20, 21 peers are fetched. If one is the requester and two have no
    // known addresses, 18 are returned; if all 21 qualify, the size test drops the farthest.
    if (peer == requester || out.size() >= bucketSize_) continue;
    if (auto info = peerInfo(peer)) out.push_back(std::move(*info));
  }
  return out;
}

std::optional<PeerInfo> Responder::peerInfo(const PeerId& peer) const {
  auto addresses = node_.addresses(peer);
  if (addresses.empty()) return std::nullopt;
  return describePeer(peer, addresses, node_.isConnected(peer));
}

PeerInfo Responder::selfInfo() const {
  PeerInfo info;
  info.id = local_.bytes();
  for (const auto& address : node_.ownAddresses()) info.addrs.push_back(address.bytes());
  info.connection = ConnectionType::kConnected;
  return info;
}

}  // namespace p2p::kad
