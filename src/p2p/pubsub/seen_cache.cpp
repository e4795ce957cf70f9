/*
 * Remembers byte-string IDs for a limited time: an open-addressed slot array points into a pool of
 * entries, and a queue decides which entry is looked at next for removal. add() evicts, grows,
 * fills an entry and then queues it, while seenAgain() only moves an entry's time. erase() clears
 * the slot and the entry but leaves the queue alone, so its callers pop the queue item themselves.
 * Freed entry indexes are reused.
 */
#include "p2p/pubsub/seen_cache.hpp"

#include <algorithm>
#include <bit>
#include <random>

namespace p2p::pubsub {

namespace {

// Room for the IDs of a few join storms of some hundred nodes from the
// start (128 KiB); growing later moves only slots, never hashes an ID again.
constexpr std::size_t kInitialSlots = 1 << 13;

}  // namespace

SeenCache::SeenCache(Clock::duration ttl, std::size_t maxEntries)
    : ttl_(ttl), maxEntries_(maxEntries) {
  // Never below 16 and a power of two, because the probing masks need it: 100 entries ask for 200
  // slots and get 256.
  const std::size_t wanted =
      std::bit_ceil(std::max<std::size_t>(2 * std::min(maxEntries, kInitialSlots / 2), 16));
  slots_.resize(wanted);
  // Leaves as many high bits as the index needs: 256 slots give a shift of 56, so 8 bits remain.
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(wanted));
  std::random_device seed;
  spread_ = ((static_cast<std::uint64_t>(seed()) << 32) ^ seed()) | 1;
}

// The probe ends at an empty slot, which exists because at most half are used. IDs are compared
// too, since different ones can share a hash.
std::uint32_t SeenCache::find(ByteView id, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = slotFor(hash);; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.entry == kNone) return kNone;
    if (slot.hash == hash && std::ranges::equal(entries_[slot.entry].id(), id)) return slot.entry;
  }
}

// Does not look for duplicates: the caller has already ruled the ID out and made sure of room.
void SeenCache::place(std::uint64_t hash, std::uint32_t entry) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = slotFor(hash);
  while (slots_[at].entry != kNone) at = (at + 1) & mask;
  slots_[at] = Slot{hash, entry};
}

void SeenCache::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  // Twice the slots need one more index bit, and place() below already relies on the new shift.
  --shift_;
  for (const Slot& slot : old) {
    if (slot.entry != kNone) place(slot.hash, slot.entry);
  }
}

void SeenCache::erase(std::uint32_t entry) {
  // Linear probing without markers: the slots after the freed one that
  // would no longer be reached from their own start move back into it.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slotFor(entries_[entry].hash);
  while (slots_[hole].entry != entry) hole = (hole + 1) & mask;
  for (std::size_t next = (hole + 1) & mask; slots_[next].entry != kNone; next = (next + 1) & mask) {
    const std::size_t home = slotFor(slots_[next].hash);
    // Whether `home` lies cyclically in (hole, next]: then the slot stays.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
  Entry& gone = entries_[entry];
  gone.longId.clear();
  gone.longId.shrink_to_fit();
  freeEntries_.push_back(entry);
  --size_;
}

bool SeenCache::seenAgain(ByteView id, Time now) {
  const std::uint32_t known = find(id, bytesHash(id));
  if (known == kNone) return false;
  entries_[known].last = now;
  return true;
}

bool SeenCache::add(ByteView id, Time now) {
  const std::uint64_t hash = bytesHash(id);
  if (const std::uint32_t known = find(id, hash); known != kNone) {
    entries_[known].last = now;
    return false;
  }
  while (!order_.empty() && size_ >= maxEntries_) {
    erase(order_.front().second);
    order_.pop_front();
  }
  // Counts the entry about to be added: with 16 slots the ninth one makes the table grow to 32.
  if (2 * (size_ + 1) > slots_.size()) grow();
  std::uint32_t entry;
  if (!freeEntries_.empty()) {
    entry = freeEntries_.back();
    freeEntries_.pop_back();
  } else {
    entry = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& added = entries_[entry];
  added.hash = hash;
  added.last = now;
  added.size = static_cast<std::uint32_t>(id.size());
  if (id.size() <= kInlineId) {
    std::copy(id.begin(), id.end(), added.inlineId.begin());
  } else {
    added.longId = toString(id);
  }
  place(hash, entry);
  ++size_;
  order_.emplace_back(now, entry);
  return true;
}

void SeenCache::expire(Time now) {
  while (!order_.empty() && order_.front().first + ttl_ <= now) {
    const std::uint32_t entry = order_.front().second;
    order_.pop_front();
    // With a ttl of 120 s, an ID queued at 0 and seen again at 100 is requeued under 100 when its
    // turn comes at 120. A requeued item is not yet due, so the loop ends.
    if (entries_[entry].last + ttl_ <= now) {
      erase(entry);
    } else {
      order_.emplace_back(entries_[entry].last, entry);
    }
  }
}

}  // namespace p2p::pubsub
