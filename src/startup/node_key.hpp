// The node's libp2p identity: an Ed25519 key kept in "node.key" inside the
// key folder, created on the first start and read back on every later one.
#pragma once

#include <cstddef>
#include <string>

#include "p2p/common/result.hpp"
#include "p2p/crypto/keys.hpp"

namespace mirl {

inline constexpr const char* kNodeKeyFileName = "node.key";
// Far above any real key record; a bigger file is refused unread.
inline constexpr std::size_t kMaxNodeKeyFileBytes = 64 * 1024;

// nodeKeyFolderPath and "node.key", joined with one slash and cleaned.
std::string getNodeKeyFilePath();

// Reads the private-key record at `path`, or, when nothing exists there,
// generates an Ed25519 key and stores its record (mode 0600). A file that
// cannot be fully written is removed again, so that a failed first start does
// not leave a broken identity behind.
p2p::Result<p2p::PrivateKey> loadOrCreateNodeKey(const std::string& path);

// The node's key for start-up: every failure aborts the process.
p2p::PrivateKey getPrivateKey();

}  // namespace mirl
