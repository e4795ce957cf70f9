// Gossipsub across loopback networks of 10 and 30 nodes: delivery latency
// (median, 99th percentile) and how many messages per second one node can
// publish with every other node receiving them, for our nodes (HostFacade +
// PubsubFacade, all in this process) and, in the same run, for the same
// graph of js-libp2p 0.29.4 + gossipsub 0.6.6 nodes (all in one node process,
// tests/interop/js/pubsub_bench_peer.js).
//
// The publish rate is stated against a bound measured in the same run: every
// published message is verified once by each of the other N - 1 nodes, so one
// core that did nothing but Ed25519 verifications (through the same
// PublicKey::verify the router calls) could keep up with at most
// verifications per second / (N - 1) messages per second.
//
//   pubsub_bench [--messages N] [--interval-ms N] [--burst N] [--nodes 10,30] [--no-js]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interop/node_peer.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/pubsub/pubsub_facade.hpp"
#include "pubsub_node.hpp"

namespace mirl::bench {
namespace {

using namespace std::chrono_literals;
using p2p::HostConfig;
using p2p::HostFacade;
using p2p::Multiaddr;
using p2p::PeerId;
using p2p::pubsub::PubsubFacade;
using p2p::pubsub::PubsubService;
using p2p::pubsub::ReceivedMessage;

constexpr const char* kTopic = "bench";
constexpr std::uint8_t kLatencyMark = 'L';
constexpr std::uint8_t kBurstMark = 'B';
// Published only to time the calls; receivers pass over it.
constexpr std::uint8_t kUncountedMark = 'U';
constexpr std::size_t kPayload = 64;
constexpr auto kBurstLimit = 15s;
// How long each measurement of the verification bound runs.
constexpr double kVerifySeconds = 1.0;

struct Options {
  int messages = 40;
  int intervalMs = 200;
  int burst = 200;
  std::vector<int> nodes = {10, 30};
  bool js = true;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--no-js") {
      options.js = false;
      continue;
    }
    if (i + 1 >= argc) break;
    if (name == "--nodes") {
      options.nodes.clear();
      std::istringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) {
        if (const int count = std::atoi(item.c_str()); count >= 2) options.nodes.push_back(count);
      }
      continue;
    }
    const int value = std::atoi(argv[++i]);
    if (value <= 0) continue;
    if (name == "--messages") options.messages = value;
    if (name == "--interval-ms") options.intervalMs = value;
    if (name == "--burst") options.burst = value;
  }
  return options;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pubsub_bench: %s\n", what.c_str());
  std::exit(1);
}

// A ring with one extra link per node to a node picked by a seeded generator:
// connected, small diameter, the same for both sides.
std::vector<std::pair<int, int>> makeGraph(int nodes, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::set<std::pair<int, int>> edges;
  const auto add = [&](int a, int b) {
    if (a == b || edges.count({a, b}) != 0 || edges.count({b, a}) != 0) return false;
    edges.insert({a, b});
    return true;
  };
  for (int i = 0; i < nodes; ++i) add(i, (i + 1) % nodes);
  for (int i = 0; i < nodes; ++i) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (add(i, static_cast<int>(random() % static_cast<std::uint32_t>(nodes)))) break;
    }
  }
  return {edges.begin(), edges.end()};
}

std::string edgeText(const std::vector<std::pair<int, int>>& edges) {
  std::string text;
  for (const auto& [a, b] : edges) {
    if (!text.empty()) text += ',';
    text += std::to_string(a) + "-" + std::to_string(b);
  }
  return text;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Figures {
  double medianMs = 0;
  double p99Ms = 0;
  std::size_t samples = 0;
  std::size_t expected = 0;
  double perSecond = 0;
  double delivered = 0;
  // CPU seconds all threads of this process used from the burst's start
  // until its last delivery (ours only).
  double burstCpuSeconds = 0;
  std::size_t burstDeliveries = 0;  // each one a verification
};

// CPU time of `clock` (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID).
double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()));
  return sorted[std::min(sorted.size() - 1, index)];
}

// What every receiving node's subscription hands to: notes latencies of
// latency messages and counts burst messages. Runs on the nodes' I/O threads.
class Recorder {
 public:
  void onMessage(const ReceivedMessage& message) {
    if (message.data.size() < 9) return;
    if (message.data[0] == kLatencyMark) {
      std::int64_t sent = 0;
      for (int i = 1; i <= 8; ++i) sent = sent << 8 | message.data[static_cast<std::size_t>(i)];
      const double ms = static_cast<double>(nowNs() - sent) / 1e6;
      std::lock_guard lock(mutex_);
      latencies_.push_back(ms);
    } else if (message.data[0] == kBurstMark) {
      std::lock_guard lock(mutex_);
      ++burstCount_;
      changed_.notify_all();
    }
  }
  std::vector<double> latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }
  // Waits until `count` burst messages have arrived or `deadline` passes.
  std::size_t waitBurst(std::size_t count, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return burstCount_ >= count; });
    return burstCount_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> latencies_;
  std::size_t burstCount_ = 0;
};

class RecordingSink : public p2p::pubsub::MessageSink {
 public:
  explicit RecordingSink(Recorder* recorder) : recorder_(recorder) {}
  bool offer(ReceivedMessage message) override {
    if (recorder_ != nullptr) recorder_->onMessage(message);
    return true;
  }

 private:
  Recorder* recorder_;
};

using OurNode = ::bench::PubsubNode;

std::unique_ptr<OurNode> startNode() { return ::bench::startPubsubNode("pubsub_bench"); }

bool knowsInTopic(OurNode& node, const PeerId& peer) {
  auto known = node.pubsub->inspect<bool>([peer](PubsubService& service) {
    for (const auto& topic : service.router().peerTopics(peer)) {
      if (topic == kTopic) return true;
    }
    return false;
  });
  return known.ok() && *known;
}

std::vector<std::uint8_t> payload(std::uint8_t mark, std::int64_t value) {
  std::vector<std::uint8_t> data(kPayload, 0);
  data[0] = mark;
  for (int i = 0; i < 8; ++i) {
    data[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  }
  return data;
}

// Ed25519 verifications per second on this thread (one core) of the bytes a
// 64-byte bench message's signature covers, through PublicKey::verify as the
// router's message check calls it. Runs for at least `seconds`. Per second
// of wall time and per second of this thread's CPU time: on a machine shared
// with other work the two differ, and the CPU figure is the one that does
// not depend on the load.
struct VerifyRate {
  double perSecond = 0;
  double perCpuSecond = 0;
};
VerifyRate verificationsPerSecond(double seconds) {
  auto key = p2p::PrivateKey::generateEd25519();
  if (!key) fail("key: " + key.message());
  const PeerId author = PeerId::fromPublicKey(key->publicKey());
  auto message = p2p::pubsub::signMessage(*key, author, payload(kBurstMark, 0), 1, {kTopic});
  if (!message) fail("sign: " + message.message());
  p2p::Bytes covered = p2p::toBytes(p2p::pubsub::kSignaturePrefix);
  const p2p::Bytes body = p2p::pubsub::encodeForSigning(*message);
  covered.insert(covered.end(), body.begin(), body.end());
  const p2p::PublicKey publicKey = key->publicKey();
  const p2p::Bytes& signature = *message->signature;
  constexpr int kBatch = 200;
  std::size_t done = 0;
  const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed{0};
  do {
    for (int i = 0; i < kBatch; ++i) {
      if (!publicKey.verify(covered, signature)) fail("verify");
    }
    done += kBatch;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed.count() < seconds);
  const double cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
  return {static_cast<double>(done) / elapsed.count(), static_cast<double>(done) / cpu};
}

// Where the time of a call that waits for the I/O thread goes (publish worked
// that way before it only queued): the same publish run through inspect(),
// which posts to the I/O thread and blocks on a future, split into the wait
// until the I/O thread starts it, the publish itself (sign, encode, queue the
// frames) and the wait until the calling thread runs again.
void measureBlockingCalls(PubsubFacade& publisher, int calls) {
  std::vector<double> toStart;
  std::vector<double> work;
  std::vector<double> back;
  std::vector<double> total;
  for (int m = 0; m < calls; ++m) {
    std::int64_t started = 0;
    std::int64_t done = 0;
    const std::int64_t posted = nowNs();
    auto published = publisher.inspect<bool>([&](PubsubService& service) {
      started = nowNs();
      const bool ok = service.publish(kTopic, payload(kUncountedMark, m)).ok();
      done = nowNs();
      return ok;
    });
    const std::int64_t returned = nowNs();
    if (!published.ok() || !*published) fail("blocking publish");
    toStart.push_back(static_cast<double>(started - posted) / 1e6);
    work.push_back(static_cast<double>(done - started) / 1e6);
    back.push_back(static_cast<double>(returned - done) / 1e6);
    total.push_back(static_cast<double>(returned - posted) / 1e6);
  }
  const auto mean = [](const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
  };
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return percentile(values, 0.5);
  };
  std::printf(
      "  ours: a call that waits for the I/O thread (%d calls), mean / median ms: total %.3f / "
      "%.3f = until the I/O thread starts it %.3f / %.3f + publish %.3f / %.3f + until the "
      "caller runs again %.3f / %.3f\n",
      calls, mean(total), median(total), mean(toStart), median(toStart), mean(work), median(work),
      mean(back), median(back));
}

Figures runOurs(int count, const std::vector<std::pair<int, int>>& edges, const Options& options) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<OurNode>> nodes;
  for (int i = 0; i < count; ++i) nodes.push_back(startNode());
  for (const auto& [a, b] : edges) {
    auto& target = *nodes[static_cast<std::size_t>(b)];
    auto connected =
        nodes[static_cast<std::size_t>(a)]->host->connect(target.host->peerId(), {target.address});
    if (!connected.ok()) fail("connect: " + connected.message());
  }
  Recorder recorder;
  for (int i = 0; i < count; ++i) {
    auto sink = std::make_shared<RecordingSink>(i == 0 ? nullptr : &recorder);
    auto subscribed = nodes[static_cast<std::size_t>(i)]->pubsub->inspect<bool>(
        [sink](PubsubService& service) { return service.subscribe(kTopic, sink).ok(); });
    if (!subscribed || !*subscribed) fail("subscribe");
  }
  // Every node knows its neighbours in the topic; a few heartbeats build the mesh.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (const auto& [a, b] : edges) {
    auto& left = *nodes[static_cast<std::size_t>(a)];
    auto& right = *nodes[static_cast<std::size_t>(b)];
    while (
        !(knowsInTopic(left, right.host->peerId()) && knowsInTopic(right, left.host->peerId()))) {
      if (std::chrono::steady_clock::now() > deadline) fail("subscriptions did not spread");
      std::this_thread::sleep_for(20ms);
    }
  }
  std::this_thread::sleep_for(3s);
  const std::chrono::duration<double> setup = std::chrono::steady_clock::now() - started;
  std::printf("  ours ready after %.1f s\n", setup.count());

  auto& publisher = *nodes[0]->pubsub;
  for (int m = 0; m < options.messages; ++m) {
    auto published = publisher.publish(kTopic, payload(kLatencyMark, nowNs()));
    if (!published.ok()) fail("publish: " + published.message());
    std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
  }
  std::this_thread::sleep_for(1s);
  Figures figures;
  auto latencies = recorder.latencies();
  std::sort(latencies.begin(), latencies.end());
  figures.medianMs = percentile(latencies, 0.5);
  figures.p99Ms = percentile(latencies, 0.99);
  figures.samples = latencies.size();
  figures.expected =
      static_cast<std::size_t>(options.messages) * static_cast<std::size_t>(count - 1);

  const std::size_t wanted =
      static_cast<std::size_t>(options.burst) * static_cast<std::size_t>(count - 1);
  const double burstCpuStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto burstStart = std::chrono::steady_clock::now();
  for (int m = 0; m < options.burst; ++m) {
    auto published = publisher.publish(kTopic, payload(kBurstMark, m));
    if (!published.ok()) fail("publish: " + published.message());
  }
  const std::chrono::duration<double> publishTime = std::chrono::steady_clock::now() - burstStart;
  const std::size_t got = recorder.waitBurst(wanted, burstStart + kBurstLimit);
  const std::chrono::duration<double> burstTime = std::chrono::steady_clock::now() - burstStart;
  figures.burstCpuSeconds = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - burstCpuStart;
  figures.burstDeliveries = got;
  figures.delivered = static_cast<double>(got) / static_cast<double>(wanted);
  // Messages every node has, per second (the whole burst when all arrived).
  figures.perSecond = options.burst * figures.delivered / burstTime.count();
  std::printf("  ours: the burst's publish calls took %.3f s, delivery to all %.3f s\n",
              publishTime.count(), burstTime.count());
  measureBlockingCalls(publisher, options.burst);
  nodes.clear();
  return figures;
}

std::optional<Figures> runJs(int count, const std::vector<std::pair<int, int>>& edges,
                             const Options& options) {
  std::string error;
  auto peer = p2p::interop::NodePeer::start(
      "pubsub_bench_peer.js",
      {std::to_string(count), edgeText(edges), std::to_string(options.messages),
       std::to_string(options.intervalMs), std::to_string(options.burst),
       std::to_string(std::chrono::milliseconds(kBurstLimit).count())},
      error);
  if (!peer) {
    std::printf("  js: cannot start (%s)\n", error.c_str());
    return std::nullopt;
  }
  auto ready = peer->expect("READY", 180s);
  if (!ready) {
    std::printf("  js: no network\n%s", peer->transcript().c_str());
    return std::nullopt;
  }
  std::printf("  js ready after %s s\n", ready->substr(0, ready->find(' ')).c_str());
  auto latency = peer->expect("LATENCY", 120s);
  auto throughput = peer->expect("THROUGHPUT", kBurstLimit + 30s);
  if (!latency || !throughput) {
    std::printf("  js: no figures\n%s", peer->transcript().c_str());
    return std::nullopt;
  }
  Figures figures;
  std::istringstream(*latency) >> figures.medianMs >> figures.p99Ms >> figures.samples >>
      figures.expected;
  std::istringstream(*throughput) >> figures.perSecond >> figures.delivered;
  (void)peer->waitExit(10s);
  return figures;
}

// The publish rate beside the verification bound of the same run: per core
// (the goal's figure) and for the whole machine, since all our nodes run in
// this one process and share its cores.
void printBound(const Figures& ours, int count, VerifyRate before, VerifyRate after,
                unsigned cores) {
  const double perCore = (before.perSecond + after.perSecond) / 2;
  const double bound = perCore / (count - 1);
  std::printf(
      "  bound: %.0f Ed25519 verifications/s on one core (before %.0f, after the runs %.0f) / "
      "%d receivers = %.1f msg/s per core; publish rate / bound = %.2f (per core)\n",
      perCore, before.perSecond, after.perSecond, count - 1, bound, ours.perSecond / bound);
  std::printf(
      "  whole machine: %u cores x %.1f = %.1f msg/s; publish rate / machine bound = %.2f\n", cores,
      bound, bound * cores, ours.perSecond / (bound * cores));
  // The same comparison in CPU time, which other work on the machine does not
  // move: the CPU the burst's verifications need at the bound's rate, over
  // the CPU all our nodes used for the burst.
  const double perCpuSecond = (before.perCpuSecond + after.perCpuSecond) / 2;
  const double needed = static_cast<double>(ours.burstDeliveries) / perCpuSecond;
  std::printf(
      "  cpu: %.0f verifications per CPU second; the burst used %.2f CPU s, its %zu "
      "verifications need %.2f: verification share %.2f (1 = nothing but verifying)\n",
      perCpuSecond, ours.burstCpuSeconds, ours.burstDeliveries, needed,
      needed / ours.burstCpuSeconds);
}

void print(const char* who, const Figures& figures, int count) {
  std::printf(
      "  %-6s latency median %.2f ms, p99 %.2f ms (%zu of %zu deliveries); publish rate "
      "%.1f msg/s with all %d others receiving (delivered %.4f)\n",
      who, figures.medianMs, figures.p99Ms, figures.samples, figures.expected, figures.perSecond,
      count - 1, figures.delivered);
}

}  // namespace
}  // namespace mirl::bench

int main(int argc, char** argv) {
  using namespace mirl::bench;
  const Options options = parseOptions(argc, argv);
  std::printf("pubsub: %d latency messages one per %d ms, burst of %d, %zu-byte messages\n",
              options.messages, options.intervalMs, options.burst, kPayload);
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  for (int count : options.nodes) {
    const auto edges = makeGraph(count, 20261215);
    std::printf("%d nodes, %zu links (ring + one seeded chord per node), node 0 publishes\n", count,
                edges.size());
    const VerifyRate verifyBefore = verificationsPerSecond(kVerifySeconds);
    const Figures ours = runOurs(count, edges, options);
    const VerifyRate verifyAfter = verificationsPerSecond(kVerifySeconds);
    print("ours", ours, count);
    printBound(ours, count, verifyBefore, verifyAfter, cores);
    if (!options.js) continue;
    auto js = runJs(count, edges, options);
    if (!js) continue;
    print("js", *js, count);
    std::printf("  ratios: js/ours latency median %.1fx, p99 %.1fx; ours/js publish rate %.1fx\n",
                js->medianMs / ours.medianMs, js->p99Ms / ours.p99Ms,
                ours.perSecond / js->perSecond);
  }
  return 0;
}
