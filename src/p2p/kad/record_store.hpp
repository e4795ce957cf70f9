// Values stored with PUT_VALUE, in memory, each kept for the record TTL
// after it was last put. What peers can make us keep is bounded: the key
// and value size of one record, the number of records and their total size.
// A full store refuses new keys (replacing a stored one stays possible)
// rather than evict records others put. The clock is injected.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>

#include "p2p/common/bytes.hpp"
#include "p2p/common/result.hpp"
#include "p2p/common/store_clock.hpp"
#include "p2p/kad/message.hpp"

namespace p2p::kad {

struct RecordLimits {
  std::chrono::milliseconds ttl{std::chrono::hours(36)};
  // A key is a path such as "/pk/<peer id>"; far below this.
  std::size_t maxKeyBytes = 1024;
  // Public keys and name records are a few KiB at most.
  std::size_t maxValueBytes = 64 * 1024;
  std::size_t maxRecords = 4096;
  std::size_t maxTotalBytes = 32 * 1024 * 1024;
};

class RecordStore {
 public:
  RecordStore(RecordLimits limits, StoreClock clock);

  // Stores `record` under its key, stamped with `timeReceived`. Fails
  // when a bound is exceeded.
  Status put(const Record& record, Bytes timeReceived);
  std::optional<Record> get(ByteView key);

  // Drops expired records; put() and get() do so as they go.
  void expire();
  std::size_t size() const { return records_.size(); }
  std::size_t totalBytes() const { return totalBytes_; }

 private:
  struct Stored {
    Record record;
    std::chrono::steady_clock::time_point expires;
  };
  static std::size_t cost(const Record& record) {
    return record.key.size() + record.value.size() + record.timeReceived.size();
  }

  RecordLimits limits_;
  StoreClock clock_;
  std::map<Bytes, Stored> records_;
  std::size_t totalBytes_ = 0;
};

}  // namespace p2p::kad
