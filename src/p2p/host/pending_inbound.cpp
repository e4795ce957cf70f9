/*
 * Bounds the inbound handshakes in progress and ends those that are late or in the way. admit()
 * makes an entry, starts its first-bytes deadline and returns a ticket whose stream reports the
 * first read that yields data, which ends that deadline. An entry leaves through remove(), when
 * its ticket is released or when dropEntry() aborts it. Set, ticket and stream share the entry, so
 * the drop reason stays readable after it has left the set. Departures signal roomFreed_, on which
 * waitForRoom() sleeps.
 */
#include "p2p/host/pending_inbound.hpp"

#include <algorithm>
#include <utility>

#include "p2p/net/deadline.hpp"

namespace p2p {

struct PendingInbound::Entry {
  std::uint64_t sequence = 0;
  std::chrono::steady_clock::time_point admitted;
  bool heard = false;
  std::function<void()> drop;
  std::string dropReason;
  std::unique_ptr<Deadline> firstBytes;
};

namespace {

// Forwards everything to the raw stream and notes the first bytes read. Once
// they have come it adds no coroutine of its own to a read.
class FirstBytesStream final : public Stream {
 public:
  FirstBytesStream(StreamPtr inner, std::shared_ptr<PendingInbound::Entry> entry,
                   std::function<void(PendingInbound::Entry&)> heard)
      : inner_(std::move(inner)), entry_(std::move(entry)), heard_(std::move(heard)) {}

  Task<Result<std::size_t>> readSome(std::span<std::uint8_t> buffer) override {
    if (!entry_) return inner_->readSome(buffer);
    return watchedRead(buffer);
  }
  Task<Status> write(ByteView data) override { return inner_->write(data); }
  Task<Status> closeWrite() override { return inner_->closeWrite(); }
  void reset() override { inner_->reset(); }
  Task<bool> waitReadable() override { return inner_->waitReadable(); }
  std::size_t readAvailable(std::span<std::uint8_t> buffer) override {
    // Reports nothing until the first bytes have come, so that they pass through readSome(), where
    // they are noted; taken here they would leave the deadline running.
    return entry_ ? 0 : inner_->readAvailable(buffer);
  }

 private:
  Task<Result<std::size_t>> watchedRead(std::span<std::uint8_t> buffer) {
    auto got = co_await inner_->readSome(buffer);
    // An error or a read of 0 bytes leaves the watch on. Moving entry_ out switches both read
    // methods to plain forwarding.
    if (got && *got > 0 && entry_) {
      auto entry = std::move(entry_);
      heard_(*entry);
      heard_ = nullptr;
    }
    co_return got;
  }

  StreamPtr inner_;
  std::shared_ptr<PendingInbound::Entry> entry_;
  std::function<void(PendingInbound::Entry&)> heard_;
};

std::string seconds(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  return std::to_string(count) + " ms";
}

}  // namespace

PendingInbound::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      entry_(std::move(other.entry_)),
      stream_(std::move(other.stream_)) {}

PendingInbound::Ticket& PendingInbound::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = std::move(other.entry_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

PendingInbound::Ticket::~Ticket() {
  release();
}

std::string PendingInbound::Ticket::dropReason() const {
  return entry_ ? entry_->dropReason : std::string();
}

void PendingInbound::Ticket::release() {
  // entry_ is kept, so dropReason() still answers after a release; the cleared owner makes a
  // second release do nothing.
  if (owner_ != nullptr && entry_) owner_->remove(entry_);
  owner_ = nullptr;
}

PendingInbound::PendingInbound(const boost::asio::any_io_executor& executor,
                               PendingInboundLimits limits)
    : executor_(executor), limits_(limits), roomFreed_(executor) {
  // With a bound of 0 the loop in admit() would call front() on an empty set.
  if (limits_.maxPending == 0) limits_.maxPending = 1;
}

PendingInbound::~PendingInbound() {
  // Tickets and streams may still hold entries, and the deadline callbacks capture this, so they
  // are ended with the set.
  for (auto& entry : entries_) {
    entry->firstBytes.reset();
    entry->drop = nullptr;
  }
}

PendingInbound::Ticket PendingInbound::admit(StreamPtr raw, std::function<void()> drop) {
  while (entries_.size() >= limits_.maxPending) {
    auto victim = pickVictim();
    dropEntry(victim ? victim : entries_.front(),
              "dropped to make room for a newer handshake (" +
                  std::to_string(limits_.maxPending) + " pending)");
  }
  auto entry = std::make_shared<Entry>();
  entry->sequence = nextSequence_++;
  entry->admitted = std::chrono::steady_clock::now();
  entry->drop = std::move(drop);
  // Weak, because the entry owns the deadline: a shared pointer in its callback would form a
  // cycle.
  std::weak_ptr<Entry> weak = entry;
  entry->firstBytes = std::make_unique<Deadline>(executor_, limits_.firstBytes, [this, weak] {
    if (auto expired = weak.lock()) {
      dropEntry(expired, "sent nothing within " + seconds(limits_.firstBytes));
    }
  });
  entries_.push_back(entry);

  Ticket ticket;
  ticket.owner_ = this;
  ticket.entry_ = entry;
  ticket.stream_ = std::make_shared<FirstBytesStream>(std::move(raw), entry, [](Entry& heard) {
    heard.heard = true;
    heard.firstBytes.reset();
  });
  return ticket;
}

std::chrono::steady_clock::time_point PendingInbound::displaceableAt(const Entry& entry) const {
  // With the default limits, an entry admitted at 0 s may go from 1 s on while silent, but only
  // from 5 s on once it has spoken.
  return entry.admitted + (entry.heard ? limits_.displaceAfter : limits_.silenceGrace);
}

std::shared_ptr<PendingInbound::Entry> PendingInbound::pickVictim() const {
  // Entries are in order of admission, so the first match is the oldest.
  const auto now = std::chrono::steady_clock::now();
  if (entries_.empty()) return nullptr;
  // While any connection is silent, it goes before every one that spoke
  // (once its grace is over).
  auto silent = std::find_if(entries_.begin(), entries_.end(),
                             [](const auto& entry) { return !entry->heard; });
  // If the oldest silent entry is within its grace, so are the younger silent ones, and nothing is
  // picked, not even a spoken handshake past its limit. Example with the defaults: A has spoken
  // and is 9 s old, B is silent and 0.4 s old; the result is none.
  if (silent != entries_.end()) return displaceableAt(**silent) <= now ? *silent : nullptr;
  return displaceableAt(*entries_.front()) <= now ? entries_.front() : nullptr;
}

bool PendingInbound::hasRoom() const {
  return entries_.size() < limits_.maxPending || pickVictim() != nullptr;
}

Task<void> PendingInbound::waitForRoom() {
  while (!woken_ && !hasRoom()) {
    // Full of handshakes within their grace: wait for one to end or for the
    // first grace to run out.
    auto silent = std::find_if(entries_.begin(), entries_.end(),
                               [](const auto& entry) { return !entry->heard; });
    // The set is not empty here, since hasRoom() failed and maxPending is at least 1. First bytes
    // do not signal roomFreed_, so this time may be out of date at wake-up; the loop then works it
    // out anew.
    const Entry& next = silent != entries_.end() ? **silent : *entries_.front();
    (void)co_await roomFreed_.waitUntil(displaceableAt(next));
  }
}

void PendingInbound::wake() {
  woken_ = true;
  roomFreed_.notifyAll();
}

void PendingInbound::remove(const std::shared_ptr<Entry>& entry) {
  entry->firstBytes.reset();
  entry->drop = nullptr;
  const auto before = entries_.size();
  std::erase(entries_, entry);
  // A dropped entry comes here again when its ticket is released; only the call that took it out
  // signals.
  if (entries_.size() < before) roomFreed_.notifyAll();
}

void PendingInbound::dropEntry(const std::shared_ptr<Entry>& entry, std::string reason) {
  // Taken out first because remove() clears it, and run last, when the entry is gone from the set
  // and the reason is there for the aborted handshake to read.
  auto drop = std::move(entry->drop);
  entry->dropReason = std::move(reason);
  remove(entry);
  ++dropped_;
  if (drop) drop();
}

}  // namespace p2p
