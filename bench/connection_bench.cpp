// Connection figures of our hosts on loopback: bulk transfer over one stream
// and over 16 streams at once (secio + yamux, secio + mplex) beside the
// single-core crypto limit measured in the same run, full handshakes per
// second (TCP + secio + muxer + identify) beside the bound set by the
// public-key and key-stretching work they need (and the same figure for
// js-libp2p 0.29.4 dialling itself, part "js", when node is there), and
// resident memory per idle connection with 200 and with 5,000 of them.
//
//   connection_bench [--mib N] [--connections N] [--many N] [--seconds N]
//                    [--parts memory,yamux,mplex,alone,handshakes,js]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// clang-format off
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
// clang-format on
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto_limit.hpp"
#include "key_work.hpp"
#include "interop/node_peer.hpp"
#include "p2p/host/default_host_config.hpp"
#include "p2p/host/host.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/mplex/mplex_session.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/net/tcp_stream.hpp"
#include "p2p/yamux/yamux_session.hpp"

namespace mirl::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using p2p::Host;
using p2p::HostConfig;
using p2p::HostFacade;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::PrivateKey;
using p2p::Result;
using p2p::Task;

constexpr const char* kBulkProtocol = "/mirl-bench/bulk/1.0.0";
constexpr std::size_t kChunk = 256 * 1024;

using Seconds = std::chrono::duration<double>;

struct Options {
  std::size_t mib = 256;          // bulk transfer size
  std::size_t connections = 200;  // idle connections for the memory figure
  std::size_t many = 5000;        // and the large count of them (0: skip)
  double seconds = 4;             // handshake run length
  std::string parts = "memory,yamux,mplex,alone,handshakes,js";  // what to measure
  bool wants(const std::string& part) const { return parts.find(part) != std::string::npos; }
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--parts") options.parts = argv[i + 1];
    const double value = std::atof(argv[i + 1]);
    if (value < 0 || (value == 0 && name != "--many")) continue;
    if (name == "--mib") options.mib = static_cast<std::size_t>(value);
    if (name == "--connections") options.connections = static_cast<std::size_t>(value);
    if (name == "--many") options.many = static_cast<std::size_t>(value);
    if (name == "--seconds") options.seconds = value;
  }
  return options;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "connection_bench: %s\n", what.c_str());
  std::exit(1);
}

PrivateKey newKey() {
  auto key = PrivateKey::generateEd25519();
  if (!key) fail("key: " + key.message());
  return *key;
}

HostConfig config(bool listen, std::vector<p2p::Muxer> muxers = p2p::defaultHostConfig().muxers) {
  HostConfig result = p2p::defaultHostConfig();
  result.identity = newKey();
  if (listen) result.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  result.muxers = std::move(muxers);
  result.maxPendingInbound = 256;
  return result;
}

std::unique_ptr<HostFacade> startFacade(HostConfig hostConfig) {
  auto facade = HostFacade::start(std::move(hostConfig));
  if (!facade) fail("host: " + facade.message());
  return std::move(*facade);
}

Multiaddr firstAddress(HostFacade& facade) {
  auto addresses = facade.listenAddresses();
  if (!addresses || addresses->empty()) fail("no listen address");
  return addresses->front();
}

// Thousands of connections need as many descriptors on each side.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "connection_bench: cannot raise the open-file limit\n");
  }
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    std::printf("open-file limit: %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
  }
}

// Resident set size of a process in KiB, from /proc.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// --- idle connections -------------------------------------------------------

// A listening host in a child process, so that its memory is its own.
struct ListenerChild {
  pid_t pid = -1;
  PeerId peer;
  Multiaddr address;
  int keepAlive = -1;  // the child ends when this closes
};

// Must run before this process starts any thread (it forks). `inherited`
// is a descriptor of an earlier child that this one must not hold open.
ListenerChild forkListener(int inherited = -1) {
  int announce[2];
  int hold[2];
  if (::pipe(announce) != 0 || ::pipe(hold) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    if (inherited >= 0) ::close(inherited);
    ::close(announce[0]);
    ::close(hold[1]);
    auto facade = HostFacade::start(config(true));
    if (!facade) ::_exit(1);
    const std::string line =
        (*facade)->peerId().toBase58() + " " + firstAddress(**facade).toString() + "\n";
    if (::write(announce[1], line.data(), line.size()) < 0) ::_exit(1);
    char byte = 0;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    (void)(*facade)->close();
    ::_exit(0);
  }
  ::close(announce[1]);
  ::close(hold[0]);
  std::string line;
  char byte = 0;
  while (::read(announce[0], &byte, 1) == 1 && byte != '\n') line += byte;
  ::close(announce[0]);
  const auto space = line.find(' ');
  auto peer = PeerId::fromBase58(line.substr(0, space));
  auto address = Multiaddr::parse(space == std::string::npos ? "" : line.substr(space + 1));
  if (!peer || !address) fail("listener child did not start");
  return {pid, *peer, *address, hold[1]};
}

struct DialState {
  std::vector<PrivateKey> keys;
  std::size_t next = 0;
  std::size_t connected = 0;
  std::size_t failed = 0;
  std::size_t loopsRunning = 0;
  std::chrono::steady_clock::time_point deadline;
  bool keepHosts = false;
  std::vector<std::shared_ptr<Host>> hosts;
};

// Dials `peer` with one fresh host per connection until the keys or the
// time run out; closes each host at once unless they are to be kept.
Task<void> dialLoop(DialState& state, PeerId peer, Multiaddr address) {
  auto executor = co_await asio::this_coro::executor;
  while (state.next < state.keys.size() && std::chrono::steady_clock::now() < state.deadline) {
    HostConfig hostConfig = p2p::defaultHostConfig();
    hostConfig.identity = state.keys[state.next++];
    auto host = Host::create(executor, hostConfig);
    if (!host) {
      ++state.failed;
      continue;
    }
    std::vector<Multiaddr> addresses = {address};
    auto connected = co_await (*host)->connect(peer, std::move(addresses));
    if (connected.ok()) {
      ++state.connected;
    } else {
      ++state.failed;
    }
    if (state.keepHosts) {
      state.hosts.push_back(*host);
    } else {
      (*host)->close();
    }
  }
  --state.loopsRunning;
}

// Runs `loops` dial loops on `io` (this thread) until they have all ended.
void runDialLoops(asio::io_context& io, DialState& state, const PeerId& peer,
                  const Multiaddr& address, std::size_t loops) {
  state.loopsRunning = loops;
  for (std::size_t i = 0; i < loops; ++i) {
    asio::co_spawn(io, dialLoop(state, peer, address), asio::detached);
  }
  const auto limit = state.deadline + 30s;
  while (state.loopsRunning > 0 && std::chrono::steady_clock::now() < limit) {
    io.restart();
    io.run_for(50ms);
  }
}

void settle(asio::io_context& io, std::chrono::milliseconds duration) {
  io.restart();
  io.run_for(duration);
}

std::vector<PrivateKey> makeKeys(std::size_t count) {
  std::vector<PrivateKey> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) keys.push_back(newKey());
  return keys;
}

void measureIdleMemory(ListenerChild& child, std::size_t count) {
  asio::io_context io;
  DialState state;
  state.keys = makeKeys(count);
  state.keepHosts = true;
  state.deadline = std::chrono::steady_clock::now() + 120s;
  std::this_thread::sleep_for(300ms);
  const long listenerBefore = residentKiB(child.pid);
  const long dialerBefore = residentKiB(::getpid());
  runDialLoops(io, state, child.peer, child.address, 8);
  settle(io, 1500ms);  // identify pushes and the last frames
  const long listenerAfter = residentKiB(child.pid);
  const long dialerAfter = residentKiB(::getpid());
  const auto perConnection = [&](long before, long after) {
    return state.connected == 0
               ? 0.0
               : static_cast<double>(after - before) / static_cast<double>(state.connected);
  };
  std::printf(
      "idle connections: %zu (failed %zu); listener RSS %ld -> %ld KiB = %.1f KiB per "
      "connection; dialer side (one host per connection) %.1f KiB per connection\n",
      state.connected, state.failed, listenerBefore, listenerAfter,
      perConnection(listenerBefore, listenerAfter), perConnection(dialerBefore, dialerAfter));
  for (auto& host : state.hosts) host->close();
  settle(io, 200ms);
  ::close(child.keepAlive);
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(child.pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  if (::waitpid(child.pid, &status, WNOHANG) == 0) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
  }
}

// --- handshakes --------------------------------------------------------------

// Handshakes per second one core could do if it did nothing but their
// public-key and key-derivation work (bench/key_work.hpp).
double handshakeBound() {
  const auto seconds = handshakeKeyWorkSeconds();
  if (!seconds) fail("handshake key work");
  return 1.0 / *seconds;
}

void measureHandshakes(double seconds) {
  const double bound = handshakeBound();
  std::printf(
      "handshake bound (both ends' key generation, ECDH, signature, verification and key "
      "stretching on one core): %.1f /s\n",
      bound);
  auto listener = startFacade(config(true));
  const Multiaddr address = firstAddress(*listener);
  for (std::size_t concurrency : {std::size_t{1}, std::size_t{4}}) {
    asio::io_context io;
    DialState state;
    state.keys = makeKeys(20000);
    const auto start = std::chrono::steady_clock::now();
    state.deadline =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(seconds));
    runDialLoops(io, state, listener->peerId(), address, concurrency);
    const Seconds elapsed = std::chrono::steady_clock::now() - start;
    std::printf(
        "handshakes (TCP + secio + yamux + identify, both ends in this process), %zu at a "
        "time: %zu in %.2f s = %.1f /s = %.2f of the bound (failed %zu)\n",
        concurrency, state.connected, elapsed.count(),
        static_cast<double>(state.connected) / elapsed.count(),
        static_cast<double>(state.connected) / elapsed.count() / bound, state.failed);
    settle(io, 300ms);
  }
  (void)listener->close();
  const double boundAgain = handshakeBound();
  std::printf("handshake bound again: %.1f /s\n", boundAgain);
}

// The same handshakes between js-libp2p 0.29.4 nodes (SECIO + mplex, one new
// dialer node per handshake, both ends in one node process), against the
// bound measured here just before.
void measureJsHandshakes(double seconds) {
  const double bound = handshakeBound();
  std::string error;
  auto peer = p2p::interop::NodePeer::start("handshake_bench_peer.js",
                                            {std::to_string(seconds), "1", "4"}, error);
  if (!peer) {
    std::printf("js handshakes: cannot start (%s)\n", error.c_str());
    return;
  }
  if (!peer->waitFor("READY", 180s)) {
    std::printf("js handshakes: no listener\n%s", peer->transcript().c_str());
    return;
  }
  for (int run = 0; run < 2; ++run) {
    // Keys are made before each run's clock starts.
    auto line = peer->expect(
        "HANDSHAKES", std::chrono::seconds(120) + std::chrono::seconds(static_cast<int>(seconds)));
    if (!line) {
      std::printf("js handshakes: no figure\n%s", peer->transcript().c_str());
      return;
    }
    std::size_t concurrency = 0, done = 0, failed = 0;
    double elapsed = 0;
    std::istringstream(*line) >> concurrency >> done >> failed >> elapsed;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    std::printf(
        "js handshakes (js-libp2p 0.29.4 dialling itself: TCP + secio + mplex + identify, both "
        "ends in one node process), %zu at a time: %zu in %.2f s = %.1f /s = %.3f of the bound "
        "%.1f /s (failed %zu)\n",
        concurrency, done, elapsed, rate, rate / bound, bound, failed);
  }
  (void)peer->waitExit(10s);
}

// --- bulk transfer -------------------------------------------------------------

// Reads to the end, then answers with the byte count (8 bytes, big-endian).
Task<void> countingSink(p2p::ProtocolStream incoming) {
  auto stream = incoming.stream;
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t total = 0;
  while (true) {
    auto n = co_await stream->readSome(buffer);
    if (!n) co_return stream->reset();
    if (*n == 0) break;
    total += *n;
  }
  std::array<std::uint8_t, 8> answer{};
  for (int i = 0; i < 8; ++i)
    answer[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  auto sent = co_await stream->write(answer);
  if (sent) (void)co_await stream->closeWrite();
}

// Pushes `bytes` through an open stream, half-closes it and checks the
// peer's count; "" when all went well.
Task<std::string> pushThrough(std::shared_ptr<p2p::Stream> stream, std::size_t bytes) {
  const std::vector<std::uint8_t> chunk(kChunk, 0x6d);
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    auto written =
        co_await stream->write(p2p::ByteView(chunk).first(std::min(kChunk, bytes - sent)));
    if (!written) co_return "write: " + written.message();
  }
  auto closed = co_await stream->closeWrite();
  if (!closed) co_return "close: " + closed.message();
  std::array<std::uint8_t, 8> answer{};
  auto confirmed = co_await p2p::readExact(*stream, answer);
  if (!confirmed) co_return "answer: " + confirmed.message();
  std::uint64_t counted = 0;
  for (auto byte : answer) counted = counted << 8 | byte;
  stream->reset();
  if (counted != bytes) co_return "the peer counted other bytes";
  co_return "";
}

struct Parallel {
  std::size_t running = 0;
  std::string error;
};

Task<void> pushOneOf(std::shared_ptr<p2p::Stream> stream, std::size_t bytes, Parallel& parallel,
                     p2p::AsyncSignal& done) {
  auto error = co_await pushThrough(std::move(stream), bytes);
  if (!error.empty() && parallel.error.empty()) parallel.error = error;
  --parallel.running;
  done.notifyAll();
}

// Seconds to push `bytes` in all, split over `streams` new streams written at
// once, until the peer confirmed every one.
Task<Result<double>> pushBulk(std::shared_ptr<Host> host, PeerId peer, std::size_t bytes,
                              std::size_t streams) {
  std::vector<std::shared_ptr<p2p::Stream>> opened;
  for (std::size_t i = 0; i < streams; ++i) {
    std::vector<std::string> protocols = {kBulkProtocol};
    auto stream = co_await host->newStream(peer, std::move(protocols));
    if (!stream) co_return p2p::makeError("stream: " + stream.message());
    opened.push_back(stream->stream);
  }
  auto executor = co_await asio::this_coro::executor;
  p2p::AsyncSignal done(executor);
  Parallel parallel;
  parallel.running = streams;
  const auto start = std::chrono::steady_clock::now();
  for (auto& stream : opened) {
    asio::co_spawn(executor, pushOneOf(stream, bytes / streams, parallel, done), asio::detached);
  }
  while (parallel.running > 0) co_await done.wait();
  const Seconds elapsed = std::chrono::steady_clock::now() - start;
  if (!parallel.error.empty()) co_return p2p::makeError(parallel.error);
  co_return elapsed.count();
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void measureBulk(const p2p::Muxer& muxer, std::size_t mib, double cryptoLimit, double pipe) {
  auto receiver = startFacade(config(true, {muxer}));
  auto sender = startFacade(config(false, {muxer}));
  auto registered = receiver->run<bool>(
      [](std::shared_ptr<Host> host) -> Task<Result<bool>> {
        host->setStreamHandler(kBulkProtocol, countingSink);
        co_return true;
      },
      10s);
  if (!registered) fail("handler: " + registered.message());
  auto connected = sender->connect(receiver->peerId(), {firstAddress(*receiver)});
  if (!connected.ok()) fail("connect: " + connected.message());
  const std::size_t bytes = mib * 1024 * 1024;
  for (std::size_t streams : {std::size_t{1}, std::size_t{16}}) {
    std::vector<double> rates;
    for (int round = 0; round < 3; ++round) {
      auto seconds = sender->run<double>(
          [peer = receiver->peerId(), bytes, streams](std::shared_ptr<Host> host) {
            return pushBulk(std::move(host), peer, bytes, streams);
          },
          300s);
      if (!seconds) fail(muxer.protocolId + " transfer: " + seconds.message());
      rates.push_back(static_cast<double>(bytes) / *seconds / 1e6);
    }
    const double rate = medianOf(rates);
    std::printf(
        "bulk transfer, %zu stream%s at once, secio + %s: %.1f MB/s (median of 3 x %zu MiB; "
        "%.1f / %.1f / %.1f) = %.2f of the crypto limit, %.2f of the sealed pipe\n",
        streams, streams == 1 ? "" : "s", muxer.protocolId.c_str(), rate, mib, rates[0], rates[1],
        rates[2], rate / cryptoLimit, rate / pipe);
  }
  (void)sender->close();
  (void)receiver->close();
}

// --- the muxers alone ----------------------------------------------------------

// Both ends of one muxer session over loopback TCP without secio, each end on
// a thread of its own: what the muxer costs before any encryption.
std::shared_ptr<p2p::MuxedConnection> startMuxer(const p2p::Muxer& muxer,
                                                 const asio::any_io_executor& executor,
                                                 asio::ip::tcp::socket socket,
                                                 p2p::MuxerRole role) {
  return muxer.create(executor, std::make_shared<p2p::TcpStream>(std::move(socket)), role);
}

Task<void> drainOne(std::shared_ptr<p2p::MuxedConnection> session,
                    std::promise<std::chrono::steady_clock::time_point>& ended) {
  auto stream = co_await session->acceptStream();
  if (stream) {
    std::vector<std::uint8_t> buffer(kChunk);
    while (true) {
      auto n = co_await (*stream)->readSome(buffer);
      if (!n || *n == 0) break;
    }
  }
  ended.set_value(std::chrono::steady_clock::now());
}

Task<void> pushOne(std::shared_ptr<p2p::MuxedConnection> session, std::size_t bytes) {
  auto stream = co_await session->openStream();
  if (!stream) co_return;
  const std::vector<std::uint8_t> chunk(kChunk, 0x6d);
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
    auto written =
        co_await (*stream)->write(p2p::ByteView(chunk).first(std::min(kChunk, bytes - sent)));
    if (!written) co_return;
  }
  (void)co_await (*stream)->closeWrite();
}

double measureMuxerAlone(const p2p::Muxer& muxer, std::size_t mib) {
  asio::io_context senderIo;
  asio::io_context receiverIo;
  asio::ip::tcp::acceptor acceptor(receiverIo, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket dialer(senderIo);
  dialer.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept();
  auto sender =
      startMuxer(muxer, senderIo.get_executor(), std::move(dialer), p2p::MuxerRole::kInitiator);
  auto receiver =
      startMuxer(muxer, receiverIo.get_executor(), std::move(accepted), p2p::MuxerRole::kResponder);
  const std::size_t bytes = mib * 1024 * 1024;
  std::promise<std::chrono::steady_clock::time_point> ended;
  auto endedAt = ended.get_future();
  asio::co_spawn(receiverIo, drainOne(receiver, ended), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(senderIo, pushOne(sender, bytes), asio::detached);
  std::thread receiving([&] { receiverIo.run_for(120s); });
  std::thread sending([&] { senderIo.run_for(120s); });
  double rate = 0;
  if (endedAt.wait_for(120s) == std::future_status::ready) {
    const Seconds elapsed = endedAt.get() - start;
    rate = static_cast<double>(bytes) / elapsed.count() / 1e6;
  }
  asio::post(senderIo, [&] { sender->close(); });
  asio::post(receiverIo, [&] { receiver->close(); });
  asio::post(senderIo, [&] { senderIo.stop(); });
  asio::post(receiverIo, [&] { receiverIo.stop(); });
  sending.join();
  receiving.join();
  std::printf("%s alone (no secio), one stream, %zu MiB: %.1f MB/s\n", muxer.protocolId.c_str(),
              mib, rate);
  return rate;
}

// The same transfer between two js-libp2p 0.29 nodes (SECIO, mplex), each in
// a node process of its own; times are taken inside js.
void measureJsBulk(std::size_t mib, double cryptoLimit) {
  // js carries a few tens of MB/s: a smaller transfer keeps the run short.
  const std::size_t jsMib = std::min<std::size_t>(mib, 64);
  constexpr int kRounds = 3;
  std::string error;
  auto listener = p2p::interop::NodePeer::start("connection_bench_peer.js", {"listen"}, error);
  auto address = listener ? listener->expect("LISTEN", 60s) : std::nullopt;
  if (!address) {
    std::printf("js bulk: no listener (%s)\n%s", error.c_str(),
                listener ? listener->transcript().c_str() : "");
    return;
  }
  auto dialer = p2p::interop::NodePeer::start(
      "connection_bench_peer.js",
      {"bulk", *address, std::to_string(jsMib), std::to_string(kRounds)}, error);
  std::vector<double> rates;
  for (int round = 0; dialer && round < kRounds; ++round) {
    auto line = dialer->expect("ROUND", 300s);
    if (!line) break;
    rates.push_back(static_cast<double>(jsMib << 20) / std::atof(line->c_str()) / 1e6);
  }
  if (rates.size() != kRounds) {
    std::printf("js bulk: no figures (%s)\n%s", error.c_str(),
                dialer ? dialer->transcript().c_str() : "");
    return;
  }
  const double rate = medianOf(rates);
  std::printf(
      "js-libp2p 0.29 pair, bulk transfer, 1 stream, SECIO + mplex: %.1f MB/s (median of %d x "
      "%zu MiB) = %.3f of the crypto limit %.1f MB/s\n",
      rate, kRounds, jsMib, rate / cryptoLimit, cryptoLimit);
}

// What two cores can carry through loopback TCP with secio's crypto and
// nothing else: one thread seals 256 KiB frames (AES-256-CTR + HMAC-SHA256)
// and writes them behind a length prefix to a blocking socket; the other reads
// each frame whole and does the same AES + HMAC work over it. No muxer, no
// event loop, no copies beyond the kernel's: the ceiling of any secio stack on
// this machine, beside the one-core crypto limit.
double measureSealedPipe(std::size_t mib) {
  constexpr std::size_t kFrame = 256 * 1024;
  const std::size_t total = mib << 20;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket writerSocket(io);
  writerSocket.connect(acceptor.local_endpoint());
  tcp::socket readerSocket = acceptor.accept();
  std::vector<double> rates;
  for (int round = 0; round < 3; ++round) {
    bool readOk = true;
    std::thread reader([&] {
      SecioLikeSealer opener;
      std::vector<std::uint8_t> frame;
      std::vector<std::uint8_t> plain;
      boost::system::error_code ec;
      for (std::size_t done = 0; done < total && readOk; done += kFrame) {
        std::array<std::uint8_t, 4> prefix{};
        asio::read(readerSocket, asio::buffer(prefix), ec);
        const std::size_t size = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                                 (std::size_t{prefix[2]} << 8) | prefix[3];
        frame.resize(size);
        if (!ec) asio::read(readerSocket, asio::buffer(frame), ec);
        frame.resize(size - 32);  // the same work as opening: AES and HMAC over the body
        readOk = !ec && opener.seal(frame, plain);
      }
    });
    SecioLikeSealer sealer;
    std::vector<std::uint8_t> plain(kFrame, 0x42);
    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> wire;
    boost::system::error_code ec;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < total && !ec; done += kFrame) {
      if (!sealer.seal(plain, sealed)) fail("sealed pipe: seal");
      const auto size = static_cast<std::uint32_t>(sealed.size());
      const std::array<std::uint8_t, 4> prefix = {
          static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
      const std::array<asio::const_buffer, 2> parts = {asio::buffer(prefix), asio::buffer(sealed)};
      asio::write(writerSocket, parts, ec);
    }
    reader.join();
    const Seconds elapsed = std::chrono::steady_clock::now() - start;
    if (ec || !readOk) fail("sealed pipe: " + ec.message());
    rates.push_back(static_cast<double>(total) / elapsed.count() / 1e6);
  }
  const double rate = medianOf(rates);
  std::printf(
      "sealed pipe (seal, loopback TCP, read and the same crypto on a second thread; no muxer): "
      "%.1f MB/s (median of 3 x %zu MiB)\n",
      rate, mib);
  return rate;
}

// Over as many bytes as one transfer carries (256 MiB by default).
double measureCryptoLimit(std::size_t mib) {
  std::vector<double> rates;
  for (int round = 0; round < 3; ++round) rates.push_back(cryptoLimitMBps(mib << 20, 64 * 1024));
  return medianOf(rates);
}

}  // namespace
}  // namespace mirl::bench

int main(int argc, char** argv) {
  using namespace mirl::bench;
  ::signal(SIGPIPE, SIG_IGN);
  const Options options = parseOptions(argc, argv);
  raiseOpenFileLimit();
  // First, while this process has one thread: the listener children fork.
  if (options.wants("memory")) {
    auto child = forkListener();
    std::optional<ListenerChild> manyChild;
    if (options.many > 0) manyChild = forkListener(child.keepAlive);
    measureIdleMemory(child, options.connections);
    if (manyChild) measureIdleMemory(*manyChild, options.many);
  }

  const double before = measureCryptoLimit(options.mib);
  std::printf(
      "crypto limit (AES-256-CTR + HMAC-SHA256 via OpenSSL, 64 KiB frames, one core): "
      "%.1f MB/s\n",
      before);
  const double pipe =
      options.wants("yamux") || options.wants("mplex") ? measureSealedPipe(options.mib) : 0;
  if (options.wants("yamux")) measureBulk(p2p::yamux::muxer(), options.mib, before, pipe);
  if (options.wants("mplex")) measureBulk(p2p::mplex::muxer(), options.mib, before, pipe);
  if (options.wants("alone")) {
    measureMuxerAlone(p2p::yamux::muxer(), options.mib);
    measureMuxerAlone(p2p::mplex::muxer(), options.mib);
  }
  const double after = measureCryptoLimit(options.mib);
  std::printf("crypto limit again after the transfers: %.1f MB/s\n", after);
  if (options.wants("handshakes")) measureHandshakes(options.seconds);
  if (options.wants("js")) {
    measureJsBulk(options.mib, measureCryptoLimit(options.mib));
    measureJsHandshakes(options.seconds);
  }
  return 0;
}
