/*
 * Checks the sealing and opening of single frames, each made of the ciphertext and a 32-byte
 * HMAC-SHA256. Both operations move a keystream forward, so frames have to be opened in the order
 * in which they were sealed. The tests therefore give the sealing and the opening side a cipher of
 * their own, both started from the same testKey. Recorded frames pin the exact bytes, and damaged
 * ones show that a refusal leaves the opener's position alone.
 */
#include "p2p/secio/frame_cipher.hpp"

#include <gtest/gtest.h>

namespace p2p::secio {
namespace {

// Stretches the fixed secret 0x00 to 0x1f and returns the first key of the pair. The result is the
// same on each call, which is what lets two separate ciphers start in step.
StretchedKey testKey() {
  Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  return stretchKeys(Cipher::Aes128, Hash::Sha256, secret)->first;
}

FrameCipher makeCipher() {
  auto cipher = FrameCipher::create(Cipher::Aes128, Hash::Sha256, testKey());
  EXPECT_TRUE(cipher.ok());
  return std::move(cipher).value();
}

// Frames produced by libp2p-crypto 0.18.0 (AES-CTR, HMAC-SHA256) with the same
// key: the keystream runs on from the first frame into the second.
const char* const kFirstFrame =
    "845ff65bced571b79587d08328ae55caaf0443a81874dffdd39766f5c0c20fb142356762feb0ee550abc58";
// 44 bytes: 12 of ciphertext for "second frame" and 32 of MAC. A cipher that restarted its
// keystream for each frame would not reproduce them.
const char* const kSecondFrame =
    "1246806c93353f765d63f4aeadcaf16c2afe71f9a6ac514ad2cc69e22a73766c86b834a324f42a9a418a0d7d";

// Takes two digits at a time. The bound i + 1 < size drops a lone last digit, so "abc" gives the
// single byte 0xab.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(SecioFrameCipher, SealsLikeTheJavaScriptPeerAcrossFrames) {
  FrameCipher cipher = makeCipher();
  auto first = cipher.seal(asBytes("hello secio"));
  auto second = cipher.seal(asBytes("second frame"));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(toHex(*first), kFirstFrame);
  EXPECT_EQ(toHex(*second), kSecondFrame);

  FrameCipher opener = makeCipher();
  auto plain1 = opener.open(fromHex(kFirstFrame));
  auto plain2 = opener.open(fromHex(kSecondFrame));
  ASSERT_TRUE(plain1.ok() && plain2.ok());
  EXPECT_EQ(toString(*plain1), "hello secio");
  EXPECT_EQ(toString(*plain2), "second frame");
}

TEST(SecioFrameCipher, RejectsForgedFramesWithoutLosingStep) {
  FrameCipher opener = makeCipher();
  const Bytes good = fromHex(kFirstFrame);
  std::vector<Bytes> forged;
  // In this 43-byte frame the positions are 0, 42 and 11: the first ciphertext byte, the last MAC
  // byte and the first MAC byte.
  for (std::size_t at : {std::size_t{0}, good.size() - 1, good.size() - 32}) {
    Bytes copy = good;
    copy[at] ^= 0x01;
    forged.push_back(copy);
  }
  forged.push_back(Bytes(good.begin(), good.end() - 1));  // MAC cut short
  forged.push_back(Bytes(31, 0));                         // shorter than a MAC
  forged.push_back(Bytes());
  for (const auto& frame : forged) EXPECT_FALSE(opener.open(frame).ok()) << toHex(frame);
  // Rejected frames did not advance the keystream: the genuine one still opens.
  auto plain = opener.open(good);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(toString(*plain), "hello secio");
}

TEST(SecioFrameCipher, EmptyFrameCarriesOnlyAMac) {
  FrameCipher sealer = makeCipher();
  FrameCipher opener = makeCipher();
  auto frame = sealer.seal({});
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->size(), 32u);
  auto plain = opener.open(*frame);
  // An empty payload is a success without bytes, which callers can tell from a refusal.
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->empty());
}

TEST(SecioFrameCipher, RefusesKeysOfTheWrongSize) {
  StretchedKey key = testKey();
  // The key was stretched for AES-128 and holds a 16-byte cipher key, whereas AES-256 takes 32
  // bytes.
  EXPECT_FALSE(FrameCipher::create(Cipher::Aes256, Hash::Sha256, key).ok());
  // Cipher and hash match the key again below, so the 15-byte IV is the only reason left to refuse
  // it.
  key.iv.pop_back();
  EXPECT_FALSE(FrameCipher::create(Cipher::Aes128, Hash::Sha256, key).ok());
}

}  // namespace
}  // namespace p2p::secio
