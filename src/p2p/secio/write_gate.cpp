#include "p2p/secio/write_gate.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace p2p::secio {

namespace asio = boost::asio;

asio::awaitable<WriteGate::Pass> WriteGate::enter() {
  if (!busy_) {
    busy_ = true;
    co_return Pass(this);
  }
  Waiter waiter{asio::steady_timer(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max())};
  // If this frame dies while queued, leave the queue; if it dies after the
  // gate was handed to it, pass the gate on.
  struct Leave {
    WriteGate& gate;
    Waiter& waiter;
    std::list<Waiter*>::iterator place;
    bool entered = false;
    ~Leave() {
      if (entered) return;
      if (waiter.granted) {
        gate.release();
      } else {
        gate.waiters_.erase(place);
      }
    }
  } leave{*this, waiter, waiters_.insert(waiters_.end(), &waiter)};
  while (!waiter.granted) {
    boost::system::error_code ignored;
    co_await waiter.wakeUp.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  leave.entered = true;
  co_return Pass(this);
}

void WriteGate::release() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->wakeUp.cancel();
}

}  // namespace p2p::secio
