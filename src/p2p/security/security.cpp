/*
 * Refuses a remote peer that has our own key, then one that differs from the expected peer; with
 * no expected peer, just the first check applies.
 */
#include "p2p/security/security.hpp"

namespace p2p {

Status checkRemoteIdentity(const PeerId& remote, const PeerId& local,
                           const std::optional<PeerId>& expectedRemote) {
  if (remote == local) return makeError(ErrorKind::kMalformed, "remote peer has our own key");
  if (expectedRemote && remote != *expectedRemote) {
    return makeError(ErrorKind::kMalformed, "remote peer is " + remote.toBase58() + ", expected " +
                                                expectedRemote->toBase58());
  }
  return {};
}

}  // namespace p2p
