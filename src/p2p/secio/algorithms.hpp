// What secio offers, and how two proposals settle on one suite.
#pragma once

#include <cstddef>
#include <string_view>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"

namespace p2p::secio {

inline constexpr std::string_view kProtocolId = "/secio/1.0.0";

// Our proposals, in order of preference.
inline constexpr std::string_view kExchanges = "P-256,P-384,P-521";
inline constexpr std::string_view kCiphers = "AES-256,AES-128";
inline constexpr std::string_view kHashes = "SHA256,SHA512";

enum class Curve { P256, P384, P521 };
enum class Cipher { Aes256, Aes128 };
enum class Hash { Sha256, Sha512 };

struct Suite {
  Curve curve = Curve::P256;
  Cipher cipher = Cipher::Aes256;
  Hash hash = Hash::Sha256;
  friend bool operator==(const Suite&, const Suite&) = default;
};

std::size_t cipherKeySize(Cipher cipher);
inline constexpr std::size_t kIvSize = 16;  // one AES block, for both key sizes
std::size_t digestSize(Hash hash);

// Which side's preferences win: > 0 ours, < 0 theirs. Both sides reach the
// same verdict. Equal hashes mean we are reading our own proposal back, so
// that is an error.
Result<int> preferenceOrder(ByteView localPubkey, ByteView localNonce, ByteView remotePubkey,
                            ByteView remoteNonce);

// First name of the preferred comma-separated list that the other list holds.
Result<std::string_view> firstShared(int order, std::string_view ours, std::string_view theirs);

// Settles the suite from our fixed proposal and the remote's lists.
Result<Suite> selectSuite(int order, std::string_view theirExchanges, std::string_view theirCiphers,
                          std::string_view theirHashes);

}  // namespace p2p::secio
