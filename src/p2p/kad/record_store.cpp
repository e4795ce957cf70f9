/*
 * Keeps a map of records and a running byte total that is adjusted with each insert, replacement
 * and removal, so the bounds are checked without walking the map. Storing sweeps out expired
 * entries first, while a lookup drops just the expired entry it hits. The record count and byte
 * total can therefore include expired entries until one of these runs.
 */
#include "p2p/kad/record_store.hpp"

#include <utility>

namespace p2p::kad {

RecordStore::RecordStore(RecordLimits limits, StoreClock clock)
    : limits_(limits), clock_(std::move(clock)) {}

Status RecordStore::put(const Record& record, Bytes timeReceived) {
  if (record.key.empty()) return makeError("record without a key");
  if (record.key.size() > limits_.maxKeyBytes) return makeError("record key too long");
  if (record.value.size() > limits_.maxValueBytes) return makeError("record value too large");
  // Must run before the lookup below: it frees room for the bound checks, and it could erase the
  // entry `found` points at.
  expire();
  Record stored{record.key, record.value, std::move(timeReceived)};
  const std::size_t added = cost(stored);
  auto found = records_.find(record.key);
  const std::size_t replaced = found == records_.end() ? 0 : cost(found->second.record);
  if (found == records_.end() && records_.size() >= limits_.maxRecords) {
    return makeError("record store is full");
  }
  // A replacement is charged for the difference: at 100 total bytes, swapping a 30-byte entry for
  // 50 bytes tests 120. On failure the old entry stays.
  if (totalBytes_ - replaced + added > limits_.maxTotalBytes) {
    return makeError("record store is full");
  }
  totalBytes_ = totalBytes_ - replaced + added;
  const auto expires = clock_() + limits_.ttl;
  if (found == records_.end()) {
    Bytes key = stored.key;
    records_.emplace(std::move(key), Stored{std::move(stored), expires});
  } else {
    found->second = Stored{std::move(stored), expires};
  }
  return {};
}

std::optional<Record> RecordStore::get(ByteView key) {
  auto found = records_.find(Bytes(key.begin(), key.end()));
  if (found == records_.end()) return std::nullopt;
  if (found->second.expires <= clock_()) {
    totalBytes_ -= cost(found->second.record);
    records_.erase(found);
    return std::nullopt;
  }
  return found->second.record;
}

void RecordStore::expire() {
  const auto now = clock_();
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.expires <= now) {
      totalBytes_ -= cost(it->second.record);
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace p2p::kad
