// Lets one writer at a time through, in arrival order, so that frames reach
// the wire in the order their CTR keystream was used. Single I/O thread only.
#pragma once

// clang-format off
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
// clang-format on
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>

namespace p2p::secio {

class WriteGate {
 public:
  class Pass {
   public:
    explicit Pass(WriteGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->release();
    }

   private:
    WriteGate* gate_;
  };

  // Waits for the gate; it opens again when the Pass is destroyed.
  boost::asio::awaitable<Pass> enter();

 private:
  struct Waiter {
    boost::asio::steady_timer wakeUp;
    bool granted = false;
  };

  void release();

  bool busy_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace p2p::secio
