/*
 * Turns peer IDs and node addresses into text. The PeerId overloads pass their bytes to the byte
 * versions, so both give the same text for the same ID.
 */
#include "network/peer_text.hpp"

#include "p2p/multiformats/base58.hpp"

namespace mirl {

namespace {
constexpr std::size_t kShortFormThreshold = 10;
constexpr std::size_t kShortHead = 2;
constexpr std::size_t kShortTail = 6;
}  // namespace

std::string peerIdBase58(p2p::ByteView peerIdBytes) {
  return p2p::base58Encode(peerIdBytes);
}

std::string peerIdBase58(const p2p::PeerId& id) {
  return peerIdBase58(id.bytes());
}

std::string shortPeerIdFromBase58(std::string_view base58) {
  std::string out = "<peer.ID ";
  // The threshold exceeds head plus tail (2 + 6), so the two parts never overlap and the tail
  // offset cannot wrap. Eleven characters "Qm123456789" become "<peer.ID Qm*456789>"; ten are
  // shown whole.
  if (base58.size() <= kShortFormThreshold) {
    out.append(base58);
  } else {
    out.append(base58.substr(0, kShortHead));
    out.push_back('*');
    out.append(base58.substr(base58.size() - kShortTail));
  }
  out.push_back('>');
  return out;
}

std::string shortPeerId(p2p::ByteView peerIdBytes) {
  return shortPeerIdFromBase58(peerIdBase58(peerIdBytes));
}

std::string shortPeerId(const p2p::PeerId& id) {
  return shortPeerId(id.bytes());
}

std::string getNodeString(std::string_view ip, std::string_view port, std::string_view id) {
  std::string out = "/ip4/";
  out.append(ip);
  out.append("/tcp/");
  out.append(port);
  out.append("/p2p/");
  out.append(id);
  return out;
}

}  // namespace mirl
