// Kademlia lookups across loopback networks of 30 and 100 of our DHT nodes
// in server mode (HostFacade + kad::Dht, all in this process): each node
// joins through up to three others and refreshes its table; then lookups of
// random existing peers from random nodes give the median and 99th
// percentile of lookup time and of request waves (rounds of FIND_NODE).
// Beside them, in the same run: the time of one FIND_NODE request to a
// connected peer (the bound a lookup of `rounds` waves cannot beat), and the
// memory one routing-table entry takes. Then the same for a network of
// JavaScript kad-dht peers of the SECIO-era line (tests/interop/js/
// kad_peer.js, one node process each), timed inside js: lookup time and the
// time of one FIND_NODE request between two of them (js reports no rounds).
//
//   kad_bench [--nodes N,N...] [--lookups N] [--js N]   (--js 0: ours only)
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interop/node_peer.hpp"
#include "p2p/host/default_host_config.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/kad/dht.hpp"
#include "p2p/kad/message_stream.hpp"
#include "p2p/kad/routing_table.hpp"
#include "p2p/multiformats/multihash.hpp"

// Bytes the program holds on the heap, for the table-entry figure (taken
// while only the main thread runs).
std::atomic<long long> heapBytes{0};

// Replaces the global operator so that heapBytes follows the program's allocations; the default
// array forms end up here too. It counts the block's usable size, not the request, and operator
// delete subtracts the same measure, so the two balance without a stored size. A request of 0
// becomes 1 because malloc(0) may return null, which would be taken for a failure.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  heapBytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  heapBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
// The size passed in is the requested one, which may be smaller than what was counted, so the
// unsized form does the accounting.
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace mirl::bench {
namespace {

using namespace std::chrono_literals;
using p2p::HostFacade;
using p2p::PeerId;
using p2p::Result;
using p2p::Task;
using p2p::kad::Dht;

// One DHT peer under test. The benchmark calls the DHT's methods only inside facade->run(), which
// hands the callback the host and gives back its result.
struct Node {
  std::unique_ptr<HostFacade> facade;
  std::shared_ptr<Dht> dht;
  p2p::Multiaddr address;

  // Callers must name T, since it cannot be deduced from a lambda passed as a std::function. The
  // callback holds its own shared pointer to the DHT and gives up after 120 s.
  template <typename T>
  Result<T> run(std::function<Task<Result<T>>(Dht&, p2p::Host&)> work) {
    return facade->run<T>(
        [dht = dht, work = std::move(work)](std::shared_ptr<p2p::Host> host) -> Task<Result<T>> {
          auto result = co_await work(*dht, *host);
          co_return result;
        },
        120s);
  }
};

// Returns null if the host or its DHT does not start. Each node gets a fresh key, so the peer IDs
// differ from run to run even though the random picks are seeded. Port 0 lets the system choose a
// free port, which is why the address others dial is read back after the start.
std::unique_ptr<Node> startNode() {
  p2p::HostConfig config = p2p::defaultHostConfig();
  config.identity = *p2p::PrivateKey::generateEd25519();
  config.listenAddrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto facade = HostFacade::start(std::move(config));
  if (!facade) return nullptr;
  auto node = std::make_unique<Node>();
  node->facade = std::move(*facade);
  node->address = node->facade->listenAddresses()->front();
  auto dht = node->facade->run<std::shared_ptr<Dht>>(
      [](std::shared_ptr<p2p::Host> host) -> Task<Result<std::shared_ptr<Dht>>> {
        auto made = Dht::start(host, p2p::kad::DhtOptions{{}, true});
        if (made) host->setPeerRouting((*made)->peerRouting());
        co_return made;
      },
      20s);
  if (!dht) return nullptr;
  node->dht = *dht;
  return node;
}

// The DHT is stopped through run(), which needs the facade still open, and the node's reference to
// it is dropped before the facade closes.
void stopNode(Node& node) {
  (void)node.facade->run<bool>(
      [dht = node.dht](std::shared_ptr<p2p::Host>) -> Task<Result<bool>> {
        dht->stop();
        co_return true;
      },
      20s);
  node.dht.reset();
  (void)node.facade->close();
}

template <typename T>
T percentile(std::vector<T> values, double share) {
  if (values.empty()) return T{};
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Builds one network, waits for the table refreshes, then runs the lookups one after another so
// that they do not compete with each other. The fixed seed repeats the choice of entry nodes and
// lookup pairs by index. `size` must be at least 2, or no pair of distinct nodes exists.
void runNetwork(std::size_t size, int lookups) {
  std::mt19937 random(7);
  std::vector<std::unique_ptr<Node>> nodes;
  const auto buildStart = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < size; ++i) {
    auto node = startNode();
    if (!node) {
      std::printf("could not start node %zu\n", i);
      return;
    }
    // Entry nodes are drawn with repetition from those already running, so there may be fewer than
    // three: node 1 draws node 0 each time. Node 0 has nobody to join.
    for (int j = 0; j < 3 && i > 0; ++j) {
      auto& entry = *nodes[std::uniform_int_distribution<std::size_t>(0, i - 1)(random)];
      (void)node->facade->connect(entry.facade->peerId(), {entry.address});
    }
    nodes.push_back(std::move(node));
  }
  // Every refresh is started before the next loop polls for the end of the first one, so they can
  // overlap. In that loop a node whose run() fails counts as finished.
  for (auto& node : nodes) {
    (void)node->run<bool>(
        [](Dht& dht, p2p::Host&) -> Task<Result<bool>> { co_return dht.refresh(); });
  }
  for (auto& node : nodes) {
    while (true) {
      auto busy = node->run<bool>(
          [](Dht& dht, p2p::Host&) -> Task<Result<bool>> { co_return dht.refreshing(); });
      if (!busy || !*busy) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::vector<double> tableSizes;
  for (auto& node : nodes) {
    auto n = node->run<std::size_t>([](Dht& dht, p2p::Host&) -> Task<Result<std::size_t>> {
      co_return dht.routingTable().size();
    });
    tableSizes.push_back(n ? static_cast<double>(*n) : 0.0);
  }

  std::vector<double> times;
  std::vector<double> rounds;
  std::vector<double> queried;
  int found = 0;
  for (int i = 0; i < lookups; ++i) {
    auto& from = *nodes[std::uniform_int_distribution<std::size_t>(0, size - 1)(random)];
    auto& to = *nodes[std::uniform_int_distribution<std::size_t>(0, size - 1)(random)];
    if (&from == &to) {
      // A node drawn against itself is drawn again and does not use up a lookup.
      --i;
      continue;
    }
    const PeerId target = to.facade->peerId();
    // Timed on the calling thread, so the figure includes handing the work to the node and getting
    // the result back.
    const auto start = std::chrono::steady_clock::now();
    auto result = from.run<p2p::kad::FindPeerResult>(
        [target](Dht& dht, p2p::Host&) -> Task<Result<p2p::kad::FindPeerResult>> {
          auto outcome = co_await dht.findPeer(target);
          co_return outcome;
        });
    const auto took = std::chrono::steady_clock::now() - start;
    // A failed lookup leaves no sample, so the printed total is the number of lookups that
    // returned a result. To count as found, a result also needs an address.
    if (!result) continue;
    times.push_back(ms(took));
    rounds.push_back(static_cast<double>(result->stats.rounds));
    queried.push_back(static_cast<double>(result->stats.queried));
    if (!result->addresses.empty()) ++found;
  }
  // The bound: a lookup of n waves takes at least n round trips of one
  // FIND_NODE request on a stream to a connected peer.
  std::vector<double> single;
  // Gives at most 20 samples: a node without connections or a failed request adds none.
  for (int i = 0; i < 20; ++i) {
    auto& from = *nodes[std::uniform_int_distribution<std::size_t>(0, size - 1)(random)];
    auto took = from.run<double>([](Dht&, p2p::Host& host) -> Task<Result<double>> {
      auto peers = host.connectedPeers();
      if (peers.empty()) co_return p2p::makeError("no peer");
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::string> protocols{std::string(p2p::kad::kProtocolId)};
      auto opened = co_await host.newStream(peers.front(), std::move(protocols));
      if (!opened) co_return opened.error();
      p2p::kad::Message request;
      request.type = p2p::kad::MessageType::kFindNode;
      request.key = p2p::toBytes("bench");
      auto written = co_await opened->stream->write(p2p::kad::frameMessage(request));
      if (!written) co_return written.error();
      p2p::BufferedReader reader(*opened->stream);
      auto answer = co_await p2p::kad::readMessage(reader, p2p::kad::kMaxMessageSize);
      // The clock has covered opening the stream, the write and the answer; it stops before
      // reset(), which leaves the teardown out.
      const auto end = std::chrono::steady_clock::now();
      opened->stream->reset();
      if (!answer || answer->kind != p2p::kad::MessageRead::Kind::kMessage) {
        co_return p2p::makeError("no answer");
      }
      co_return ms(end - start);
    });
    if (took) single.push_back(*took);
  }
  // The last figure divides the median lookup by median rounds times the median request: 12 ms
  // against 3 rounds of 2 ms gives 2.0. The floor of 1e-9 prevents a division by zero when there
  // are no samples.
  std::printf(
      "%zu nodes (built and refreshed in %.1f s, table size median %.0f): %d/%zu lookups found "
      "the target; time median %.1f ms, p99 %.1f ms; rounds median %.0f, p99 %.0f; requests "
      "median %.0f; one FIND_NODE request (new stream, answer) median %.2f ms, so the median "
      "lookup is %.1f times (rounds x request)\n",
      size, ms(std::chrono::steady_clock::now() - buildStart) / 1000.0, percentile(tableSizes, 0.5),
      found, times.size(), percentile(times, 0.5), percentile(times, 0.99), percentile(rounds, 0.5),
      percentile(rounds, 0.99), percentile(queried, 0.5), percentile(single, 0.5),
      percentile(times, 0.5) / std::max(1e-9, percentile(rounds, 0.5) * percentile(single, 0.5)));
  std::fflush(stdout);
  for (auto& node : nodes) stopNode(*node);
}

// One js kad-dht peer: its process, ID and address to dial.
struct JsNode {
  std::unique_ptr<p2p::interop::NodePeer> process;
  std::string id;
  std::string address;  // with /p2p/<id>
  // IDs of the peers this one dialled with success; the single-request timing takes its target
  // from here.
  std::vector<std::string> dialled;
};

std::unique_ptr<JsNode> startJsNode() {
  std::string error;
  auto node = std::make_unique<JsNode>();
  node->process = p2p::interop::NodePeer::start("kad_peer.js", {}, error);
  if (!node->process) {
    std::printf("js peer did not start: %s\n", error.c_str());
    return nullptr;
  }
  auto id = node->process->expect("ID", 60s);
  if (!id) return nullptr;
  node->id = *id;
  while (auto line = node->process->readLine(30s)) {
    if (*line == "READY") break;
    if (line->rfind("LISTEN ", 0) == 0) node->address = line->substr(7) + "/p2p/" + node->id;
  }
  if (node->address.empty()) return nullptr;
  return node;
}

// Sends `command` and returns the rest of the answer line that starts with
// `word`; nullopt on "FAIL" or after 60 s.
std::optional<std::string> jsAsk(JsNode& node, const std::string& command,
                                 const std::string& word) {
  if (!node.process->send(command)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    // Worked out anew for each line, so unrelated output does not extend the 60 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = node.process->readLine(left);
    if (!line || line->rfind("FAIL ", 0) == 0) return std::nullopt;
    // The space keeps a longer word with the same beginning from matching. For `word` "LOOKUP",
    // the line "LOOKUP 12.5 local" returns "12.5 local"; lines that match nothing are skipped.
    if (line->rfind(word + " ", 0) == 0) return line->substr(word.size() + 1);
  }
}

// As jsAsk for an answer "<word> <ms> [<more>]": the milliseconds, or -1.
double jsTimed(JsNode& node, const std::string& command, const std::string& word,
               std::string* more = nullptr) {
  auto answer = jsAsk(node, command, word);
  if (!answer) return -1;
  std::stringstream fields(*answer);
  double value = -1;
  fields >> value;
  if (more != nullptr) fields >> *more;
  return value;
}

// Follows the steps of runNetwork() by sending text commands to the js processes, one at a time.
// It needs at least two peers, which main() checks.
void runJsNetwork(std::size_t size, int lookups) {
  std::mt19937 random(11);
  std::vector<std::unique_ptr<JsNode>> nodes;
  const auto buildStart = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < size; ++i) {
    auto node = startJsNode();
    if (!node) {
      std::printf("could not start js peer %zu\n", i);
      return;
    }
    for (int j = 0; j < 3 && i > 0; ++j) {
      auto& entry = *nodes[std::uniform_int_distribution<std::size_t>(0, i - 1)(random)];
      // Only a confirmed dial is noted, so the list may stay shorter than three; it may also name
      // a peer twice.
      if (jsAsk(*node, "dial " + entry.address, "DIALED")) node->dialled.push_back(entry.id);
    }
    nodes.push_back(std::move(node));
  }
  // In place of a refresh (random walks are off in kad_peer.js): each peer
  // looks up one random other peer first, not counted.
  for (std::size_t i = 0; i < size; ++i) {
    // Draws from one value fewer and shifts those from i upwards, which leaves out i itself
    // without a retry. With 30 peers and i = 5, a draw of 4 stays 4, 5 becomes 6 and 28 becomes
    // 29.
    std::size_t other = std::uniform_int_distribution<std::size_t>(0, size - 2)(random);
    if (other >= i) ++other;
    (void)jsTimed(*nodes[i], "lookup " + nodes[other]->id, "LOOKUP");
  }
  std::vector<double> network;
  int local = 0;
  int failed = 0;
  for (int i = 0; i < lookups; ++i) {
    auto& from = *nodes[std::uniform_int_distribution<std::size_t>(0, size - 1)(random)];
    auto& to = *nodes[std::uniform_int_distribution<std::size_t>(0, size - 1)(random)];
    if (&from == &to) {
      --i;
      continue;
    }
    // The second field of the answer tells where the result came from. Lookups answered from the
    // peer's own table are only counted, as their times would pull down the network percentiles.
    std::string where;
    const double took = jsTimed(from, "lookup " + to.id, "LOOKUP", &where);
    if (took < 0) {
      ++failed;
    } else if (where == "local") {
      ++local;
    } else {
      network.push_back(took);
    }
  }
  std::vector<double> single;
  for (int i = 0; i < 20; ++i) {
    // Starts at 1 because peer 0 was started first and dialled nobody.
    auto& from = *nodes[std::uniform_int_distribution<std::size_t>(1, size - 1)(random)];
    if (from.dialled.empty()) continue;
    const double took = jsTimed(from, "request " + from.dialled.front(), "REQUEST");
    if (took >= 0) single.push_back(took);
  }
  // With no rounds reported, the ratio here is lookup time over request time alone: 30 ms against
  // 5 ms is 6.0 requests.
  std::printf(
      "%zu js kad-dht peers (built and warmed in %.1f s): %d lookups answered from the table, %zu "
      "went to the network, %d failed; network lookup time median %.1f ms, p99 %.1f ms; one "
      "FIND_NODE request (js to js, connected) median %.2f ms, so the median network lookup is "
      "%.1f requests\n",
      size, ms(std::chrono::steady_clock::now() - buildStart) / 1000.0, local, network.size(),
      failed, percentile(network, 0.5), percentile(network, 0.99), percentile(single, 0.5),
      percentile(network, 0.5) / std::max(1e-9, percentile(single, 0.5)));
  std::fflush(stdout);
  nodes.clear();  // each process ends with its stdin, else is killed by PID
}

// Measures the heap growth while a table is filled. The peer IDs are all made before the first
// reading, so only what the table allocates, its own object included, falls between the two. The
// sum is divided by the entries the table holds, not by the peers offered, because add() may turn
// some down: a growth of 100,000 bytes with 500 entries gives 200 bytes per entry.
void tableEntryMemory() {
  constexpr std::size_t kPeers = 5000;
  std::vector<PeerId> peers;
  peers.reserve(kPeers);
  for (std::size_t i = 0; i < kPeers; ++i) {
    peers.push_back(*PeerId::fromBytes(p2p::multihashSha256(p2p::toBytes(std::to_string(i)))));
  }
  const PeerId self = *PeerId::fromBytes(p2p::multihashSha256(p2p::toBytes("self")));
  const long long before = heapBytes.load();
  auto table = std::make_unique<p2p::kad::RoutingTable>(self, 20);
  for (const auto& peer : peers) (void)table->add(peer, p2p::kad::Time{});
  const long long after = heapBytes.load();
  std::printf("routing table: %zu entries, %.0f bytes per entry (peer ID of %zu bytes)\n",
              table->size(),
              static_cast<double>(after - before) / static_cast<double>(table->size()),
              peers[0].bytes().size());
}

}  // namespace
}  // namespace mirl::bench

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{30, 100};
  int lookups = 100;
  std::size_t jsPeers = 30;
  // Options are read in pairs of name and value, so a last name without a value is ignored, as is
  // a pair with an unknown name. --nodes replaces the default sizes instead of adding to them.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--lookups") lookups = std::atoi(argv[i + 1]);
    if (name == "--js") jsPeers = std::stoul(argv[i + 1]);
    if (name == "--nodes") {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      std::string item;
      while (std::getline(list, item, ',')) sizes.push_back(std::stoul(item));
    }
  }
  // Must come before the networks: heapBytes covers the whole process, and allocations by the
  // nodes' threads would disturb the figure.
  mirl::bench::tableEntryMemory();
  for (auto size : sizes) mirl::bench::runNetwork(size, lookups);
  // A lookup needs a second peer, so 1 skips the js network just as 0 does.
  if (jsPeers > 1) mirl::bench::runJsNetwork(jsPeers, lookups);
  return 0;
}
