// Inbound connections still in their handshake (security and muxer
// negotiation). Their number is bounded so that sockets which never finish
// cannot pile up. When the bound is reached, the pending handshake least
// likely to finish makes room: the oldest of those that have sent nothing,
// once it is past the silence grace; while none is silent, the oldest of all
// once it has been pending longer than the displacement limit. A connection that sends
// nothing within the first-bytes limit is dropped as well (an honest dialler
// speaks first and at once).
//
// Younger handshakes are never displaced: when every slot holds one (a crowd
// of honest diallers arriving at once, as after an announcement on a large
// network), hasRoom() is false and the listener waits (waitForRoom) with the
// newcomers in the kernel's listen queue, instead of dropping handshakes that
// were about to finish (or had not been read yet) and making their diallers
// fail.
//
// So silent sockets, however many and however often renewed, only ever
// displace each other; a peer that completes its handshake promptly gets in,
// at worst after the displacement limit. Runs on the host's I/O thread; no
// locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/net/async_signal.hpp"
#include "p2p/net/stream.hpp"

namespace p2p {

struct PendingInboundLimits {
  // Handshakes in progress at once; each holds a descriptor and buffers.
  std::size_t maxPending = 64;
  // Time from accept to the first byte received.
  std::chrono::milliseconds firstBytes{std::chrono::seconds(10)};
  // A connection that has sent nothing may be displaced once it is this old:
  // an honest dialler's first bytes are there at once, and are read within
  // moments even on a busy machine.
  std::chrono::milliseconds silenceGrace{1000};
  // A handshake that has spoken may be displaced once it is this old: an
  // honest one takes a few milliseconds, seconds on a saturated machine.
  std::chrono::milliseconds displaceAfter{std::chrono::seconds(5)};
};

class PendingInbound {
 public:
  struct Entry;

  // One admitted handshake. Leaves the set when destroyed or released.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // The stream to run the handshake on: the raw stream, watched for its
    // first bytes.
    const StreamPtr& stream() const { return stream_; }
    // Why the handshake was dropped; empty while it was not.
    std::string dropReason() const;
    void release();

   private:
    friend class PendingInbound;
    PendingInbound* owner_ = nullptr;
    std::shared_ptr<Entry> entry_;
    StreamPtr stream_;
  };

  PendingInbound(const boost::asio::any_io_executor& executor, PendingInboundLimits limits);
  ~PendingInbound();
  PendingInbound(const PendingInbound&) = delete;
  PendingInbound& operator=(const PendingInbound&) = delete;

  // Admits the handshake on `raw`, dropping another one first if the bound
  // is reached (the oldest of all when hasRoom() was not waited for). `drop`
  // aborts this handshake (resets its stream); it runs at most once, when a
  // later admission needs the room or the first bytes are late, and never
  // after the ticket is gone.
  Ticket admit(StreamPtr raw, std::function<void()> drop);

  // Whether admit() can take one more without displacing a handshake within
  // its grace.
  bool hasRoom() const;
  // Returns once hasRoom() holds or wake() was called.
  Task<void> waitForRoom();
  // Ends every waitForRoom() now (the listener is closing).
  void wake();

  std::size_t size() const { return entries_.size(); }
  // Handshakes dropped since creation.
  std::uint64_t dropped() const { return dropped_; }

 private:
  void remove(const std::shared_ptr<Entry>& entry);
  void dropEntry(const std::shared_ptr<Entry>& entry, std::string reason);
  // The handshake to drop for room, or none while every one may yet finish.
  std::shared_ptr<Entry> pickVictim() const;
  // When `entry` may be displaced.
  std::chrono::steady_clock::time_point displaceableAt(const Entry& entry) const;

  boost::asio::any_io_executor executor_;
  PendingInboundLimits limits_;
  std::vector<std::shared_ptr<Entry>> entries_;  // in order of admission
  AsyncSignal roomFreed_;
  bool woken_ = false;
  std::uint64_t nextSequence_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace p2p
