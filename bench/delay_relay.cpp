/*
 * Delays TCP traffic by stamping what it reads with a due time and holding it until then. open()
 * sets up a listening socket on the relay's thread and starts relay(), which joins the two sockets
 * and spawns a read() and a write() coroutine for each direction. A reader and its writer share
 * one Direction: the chunk queue carries the data, and the signal tells each of the other's
 * progress. The coroutines keep the Link alive through shared pointers, and since they all run on
 * the one I/O thread, its fields need no lock.
 */
#include "delay_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <future>

#include "p2p/common/bytes.hpp"
#include "p2p/net/async_signal.hpp"

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// What one direction may hold before it stops reading (TCP's window then
// pushes back on the sender).
constexpr std::size_t kMaxQueued = 1 << 20;
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

// One direction of a link: chunks read and not yet written, each with the
// time it is due on the other side.
struct DelayRelay::Direction {
  Direction(tcp::socket& source, tcp::socket& sink)
      : from(source), to(sink), changed(source.get_executor()), due(source.get_executor()) {}
  struct Chunk {
    Clock::time_point due;
    p2p::Bytes bytes;
  };
  tcp::socket& from;
  tcp::socket& to;
  std::deque<Chunk> chunks;
  std::size_t queued = 0;    // bytes in chunks
  bool ended = false;        // the reader saw the end of `from`
  p2p::AsyncSignal changed;  // a chunk came or went, or the reader ended
  asio::steady_timer due;    // the writer waits on it for the front chunk
};

struct DelayRelay::Link {
  Link(asio::io_context& io, std::chrono::nanoseconds delay)
      : acceptor(io),
        inbound(io),
        outbound(io),
        oneWay(delay),
        forth(inbound, outbound),
        back(outbound, inbound) {}
  // Closing the sockets fails their pending operations, but a writer waiting on the timer and a
  // coroutine waiting on the signal must be woken separately. `closed` is set first so that
  // whoever wakes finds it set. A second call drops its errors.
  void close() {
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    inbound.close(ignored);
    outbound.close(ignored);
    for (Direction* direction : {&forth, &back}) {
      direction->due.cancel();
      direction->changed.notifyAll();
    }
  }
  tcp::acceptor acceptor;
  tcp::socket inbound;   // from the dialler
  tcp::socket outbound;  // to the target
  std::chrono::nanoseconds oneWay;
  Direction forth;  // inbound -> outbound
  Direction back;   // outbound -> inbound
  int writersDone = 0;
  bool closed = false;
};

DelayRelay::DelayRelay() : work_(io_.get_executor()) {
  // Started in the body, not in the initializer list, because links_ and the counters are declared
  // after thread_ and must exist before a handler can run.
  thread_ = std::thread([this] { io_.run(); });
}

DelayRelay::~DelayRelay() {
  stop();
}

void DelayRelay::stop() {
  if (!thread_.joinable()) return;
  // Links are closed on the I/O thread, where their coroutines run. Once the work guard is gone
  // too, run() returns when the woken coroutines have finished, and join() waits for that.
  asio::post(io_, [this] {
    for (auto& weak : links_) {
      if (auto link = weak.lock()) link->close();
    }
  });
  work_.reset();
  thread_.join();
}

p2p::Result<std::uint16_t> DelayRelay::open(const tcp::endpoint& target,
                                            std::chrono::nanoseconds oneWay) {
  if (!thread_.joinable()) return p2p::makeError(p2p::ErrorKind::kClosed, "relay stopped");
  std::promise<p2p::Result<std::uint16_t>> opened;
  auto port = opened.get_future();
  // Capturing by reference works because port.get() keeps this frame alive until set_value(). For
  // the same reason, a call from the relay's own thread would wait for itself.
  asio::post(io_, [&] {
    auto link = std::make_shared<Link>(io_, oneWay);
    boost::system::error_code ec;
    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    link->acceptor.open(local.protocol(), ec);
    if (!ec) link->acceptor.bind(local, ec);
    if (!ec) link->acceptor.listen(1, ec);
    const auto bound = ec ? tcp::endpoint() : link->acceptor.local_endpoint(ec);
    if (ec) {
      opened.set_value(p2p::makeError("relay port: " + ec.message()));
      return;
    }
    links_.push_back(link);
    asio::co_spawn(io_, relay(link, target), asio::detached);
    opened.set_value(bound.port());
  });
  return port.get();
}

asio::awaitable<void> DelayRelay::relay(std::shared_ptr<Link> link, tcp::endpoint target) {
  boost::system::error_code ec;
  co_await link->acceptor.async_accept(link->inbound,
                                       asio::redirect_error(asio::use_awaitable, ec));
  boost::system::error_code ignored;
  link->acceptor.close(ignored);  // one connection per link
  // stop() may have closed the link during the accept, and async_connect would open the closed
  // socket again, so `closed` is checked first.
  if (!ec && !link->closed) {
    co_await link->outbound.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec || link->closed) {
    link->close();
    co_return;
  }
  // Small writes go out at once, as the nodes' own sockets do.
  link->inbound.set_option(tcp::no_delay(true), ignored);
  link->outbound.set_option(tcp::no_delay(true), ignored);
  for (Direction* direction : {&link->forth, &link->back}) {
    asio::co_spawn(io_, read(link, *direction), asio::detached);
    asio::co_spawn(io_, write(link, *direction), asio::detached);
  }
}

asio::awaitable<void> DelayRelay::read(std::shared_ptr<Link> link, Direction& direction) {
  std::vector<std::uint8_t> buffer(kReadSize);
  while (!link->closed) {
    // Checked before a read, so the queue can pass the limit by one read: from 1,048,575 bytes it
    // may grow by 65,536 to 1,114,111.
    if (direction.queued >= kMaxQueued) {
      co_await direction.changed.wait();
      continue;
    }
    boost::system::error_code ec;
    const std::size_t count = co_await direction.from.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;  // a FIN: passed on after the bytes before it
    if (ec) {
      link->close();  // a reset or a failure: the whole link goes at once
      co_return;
    }
    direction.chunks.push_back(
        {Clock::now() + link->oneWay, p2p::Bytes(buffer.begin(), buffer.begin() + long(count))});
    direction.queued += count;
    direction.changed.notifyAll();
  }
  direction.ended = true;
  direction.changed.notifyAll();
}

asio::awaitable<void> DelayRelay::write(std::shared_ptr<Link> link, Direction& direction) {
  while (!link->closed) {
    if (direction.chunks.empty()) {
      if (direction.ended) break;
      co_await direction.changed.wait();
      continue;
    }
    boost::system::error_code ec;
    direction.due.expires_at(direction.chunks.front().due);
    co_await direction.due.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (link->closed) co_return;
    // The reference stays valid across the write although read() may append meanwhile: push_back
    // on a deque leaves references to its elements intact, and only this coroutine pops.
    const auto& chunk = direction.chunks.front();
    late(Clock::now() - chunk.due);
    co_await asio::async_write(direction.to, asio::buffer(chunk.bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      link->close();
      co_return;
    }
    // The chunk leaves the count only after it is written, so bytes still being sent hold back the
    // reader.
    direction.queued -= direction.chunks.front().bytes.size();
    direction.chunks.pop_front();
    direction.changed.notifyAll();
  }
  if (link->closed) co_return;
  boost::system::error_code ignored;
  direction.to.shutdown(tcp::socket::shutdown_send, ignored);
  // A finished direction shuts down just the sending half, so the other one can go on; the second
  // writer to finish closes the link.
  if (++link->writersDone == 2) link->close();
}

void DelayRelay::late(Clock::duration by) {  // on the relay's thread only
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  chunks_.fetch_add(1, std::memory_order_relaxed);
  lateSumNs_.fetch_add(ns, std::memory_order_relaxed);
  if (ns > lateMaxNs_.load(std::memory_order_relaxed)) {
    lateMaxNs_.store(ns, std::memory_order_relaxed);
  }
}

void DelayRelay::resetLateness() {
  chunks_.store(0, std::memory_order_relaxed);
  lateSumNs_.store(0, std::memory_order_relaxed);
  lateMaxNs_.store(0, std::memory_order_relaxed);
}

DelayRelay::Lateness DelayRelay::lateness() const {
  Lateness out;
  out.chunks = chunks_.load(std::memory_order_relaxed);
  if (out.chunks == 0) return out;
  // From nanoseconds to milliseconds: 3 chunks late by 6,000,000 ns in total give a mean of 2 ms.
  // The early return above avoids dividing by zero chunks.
  out.meanMs = double(lateSumNs_.load(std::memory_order_relaxed)) / double(out.chunks) / 1e6;
  out.maxMs = double(lateMaxNs_.load(std::memory_order_relaxed)) / 1e6;
  return out;
}

}  // namespace bench
