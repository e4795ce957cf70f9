// Message IDs seen recently. An ID is remembered until `ttl` has passed
// since the last copy of its message arrived, so a message that keeps
// coming round stays known however late its copies are; the oldest are
// forgotten early when the cache is full.
//
// Every copy of a message and every ID a peer announces is looked up here,
// mostly by a thread that has just woken with cold caches: the table is
// flat (open addressing, each slot holding the ID's hash beside the index of
// its entry, and the entry holding the ID's bytes itself when they are as
// short as IDs made of a peer ID and a seqno are), so a look-up reads one
// slot and, on a hash match, one entry, instead of walking list nodes,
// hashing their keys again and reading each key behind its pointer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "p2p/common/bytes.hpp"
#include "p2p/common/string_keyed.hpp"
#include "p2p/pubsub/router_config.hpp"

namespace p2p::pubsub {

class SeenCache {
 public:
  SeenCache(Clock::duration ttl, std::size_t maxEntries);

  bool contains(ByteView id) const { return contains(id, bytesHash(id)); }
  // With the ID's bytesHash(), for a caller that has it already.
  bool contains(ByteView id, std::uint64_t hash) const { return find(id, hash) != kNone; }
  // True when the ID is known: another copy of its message, whose time then
  // starts again.
  bool seenAgain(ByteView id, Time now);
  // False when the ID was already there (its time then starts again too).
  bool add(ByteView id, Time now);
  void expire(Time now);
  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t entry = kNone;
  };
  // An Ed25519 author's ID bytes and an 8-byte seqno make 46 bytes.
  static constexpr std::size_t kInlineId = 48;
  struct Entry {
    std::uint64_t hash = 0;
    Time last{};
    std::uint32_t size = 0;
    std::array<std::uint8_t, kInlineId> inlineId{};  // IDs of up to kInlineId bytes
    std::string longId;                              // longer ones

    ByteView id() const {
      return size <= kInlineId ? ByteView(inlineId.data(), size)
                               : ByteView(reinterpret_cast<const std::uint8_t*>(longId.data()), size);
    }
  };

  std::size_t slotFor(std::uint64_t hash) const { return (hash * spread_) >> shift_; }
  std::uint32_t find(ByteView id, std::uint64_t hash) const;
  void place(std::uint64_t hash, std::uint32_t entry);
  void erase(std::uint32_t entry);
  void grow();

  Clock::duration ttl_;
  std::size_t maxEntries_;
  // Slots: a power of two, at most half of them used. The slot of a hash is
  // taken from its high bits after a multiplication by a random odd number,
  // so IDs that an attacker made share their low hash bits do not share a
  // run of slots.
  std::vector<Slot> slots_;
  unsigned shift_ = 64;
  std::uint64_t spread_ = 1;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> freeEntries_;
  std::size_t size_ = 0;
  // Each live entry once, with the time it was queued under, oldest first.
  // An ID seen again since is queued anew when its first turn comes.
  std::deque<std::pair<Time, std::uint32_t>> order_;
};

}  // namespace p2p::pubsub
