// What one message copy costs the node that receives it, beside the cost of
// verifying a message: the work a join storm multiplies by the copies every
// node gets. A node (pubsub on its host, in a child process, so that its CPU
// time is its own) is sent, over one real secio + yamux connection on
// loopback, copies of a message it has seen, one write at a time and far
// enough apart that each wakes it; then new messages, each once. Its CPU
// time per copy, idle time taken off, against one verification measured here.
//
//   copy_cost_bench [--copies N] [--gap-ms N]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "key_work.hpp"
#include "p2p/net/length_delimited.hpp"
#include "p2p/pubsub/message_signing.hpp"
#include "p2p/pubsub/router_config.hpp"
#include "p2p/pubsub/rpc.hpp"
#include "pubsub_node.hpp"

namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "copy_cost_bench: %s\n", what.c_str());
  std::exit(1);
}

// CPU time of all threads of a process, to the nanosecond (schedstat).
double cpuSecondsOf(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    double nanoseconds = 0;
    if (in >> nanoseconds) total += nanoseconds * 1e-9;
  }
  return total;
}

// The receiving node: prints its address on `out`, reads its subscription
// until `in` closes.
[[noreturn]] void runReceiver(int out, int in) {
  auto node = bench::startPubsubNode("copy_cost_bench");
  auto subscription = node->pubsub->subscribe("t");
  if (!subscription) fail("subscribe: " + subscription.message());
  std::thread reader([sub = std::move(*subscription)] {
    while (sub->next(std::chrono::milliseconds(200)).ok() || true) {
      if (getppid() == 1) return;
    }
  });
  reader.detach();
  const std::string address = node->address.toString() + "/p2p/" + node->host->peerId().toBase58() + "\n";
  if (write(out, address.data(), address.size()) < 0) fail("pipe");
  char byte = 0;
  while (read(in, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--receiver") runReceiver(std::atoi(argv[2]), std::atoi(argv[3]));
  int copies = 5000;
  int gapMs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--copies") copies = std::atoi(argv[i + 1]);
    if (name == "--gap-ms") gapMs = std::atoi(argv[i + 1]);
  }
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) fail("pipe");
  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    // COPY_COST_RECEIVER_WRAPPER (e.g. "valgrind --tool=callgrind") runs the
    // receiver under a profiler: this program again, as the receiver only.
    if (const char* wrapper = std::getenv("COPY_COST_RECEIVER_WRAPPER")) {
      const std::string command = std::string(wrapper) + " " + argv[0] + " --receiver " +
                                  std::to_string(up[1]) + " " + std::to_string(down[0]);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      fail("exec");
    }
    runReceiver(up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  std::string address;
  char c = 0;
  while (read(up[0], &c, 1) == 1 && c != '\n') address += c;
  auto target = p2p::Multiaddr::parse(address);
  if (!target) fail("receiver address: " + address);
  auto split = target->splitLast();
  auto peer = p2p::PeerId::fromBytes(split->second.value);
  if (!peer) fail("receiver peer ID");

  p2p::HostConfig config = p2p::defaultHostConfig();
  config.identity = *p2p::PrivateKey::generateEd25519();
  auto host = p2p::HostFacade::start(std::move(config));
  if (!host) fail("host: " + host.message());
  if (auto connected = (*host)->connect(*peer, {split->first}); !connected) {
    fail("connect: " + connected.message());
  }
  const p2p::PeerId receiver = *peer;
  const std::vector<std::string> protocols{std::string(p2p::pubsub::kGossipsubV11Id)};
  std::function<p2p::Task<p2p::Result<p2p::StreamPtr>>(std::shared_ptr<p2p::Host>)> open =
      [receiver, protocols](std::shared_ptr<p2p::Host> h) -> p2p::Task<p2p::Result<p2p::StreamPtr>> {
    auto opened = co_await h->newStream(receiver, protocols);
    if (!opened) co_return opened.error();
    co_return opened->stream;
  };
  auto stream = (*host)->run<p2p::StreamPtr>(open, 20s);
  if (!stream) fail("stream: " + stream.message());
  auto send = [&](const p2p::Bytes& frame) {
    std::function<p2p::Task<p2p::Result<bool>>(std::shared_ptr<p2p::Host>)> writeOnce =
        [s = *stream, frame](std::shared_ptr<p2p::Host>) -> p2p::Task<p2p::Result<bool>> {
      auto w = co_await s->write(frame);
      if (!w) co_return w.error();
      co_return true;
    };
    auto written = (*host)->run<bool>(writeOnce, 20s);
    if (!written) fail("write: " + written.message());
  };
  auto frameOf = [](const p2p::pubsub::Rpc& rpc) {
    return p2p::frameDelimited(p2p::pubsub::encodeRpc(rpc));
  };
  send(frameOf(p2p::pubsub::Rpc{{{true, "t"}}, {}, {}}));

  const auto author = *p2p::PrivateKey::generateEd25519();
  const auto authorId = p2p::PeerId::fromPublicKey(author.publicKey());
  std::vector<p2p::Bytes> fresh;
  for (int i = 0; i <= copies; ++i) {
    auto message = p2p::pubsub::signMessage(author, authorId, p2p::Bytes(120, 0x61),
                                            static_cast<std::uint64_t>(i + 1), {"t"});
    fresh.push_back(frameOf(p2p::pubsub::Rpc{{}, {*message}, {}}));
  }
  std::this_thread::sleep_for(1500ms);  // the receiver settles (identify, its own stream)

  auto phase = [&](auto each) {
    const double before = cpuSecondsOf(child);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < copies; ++i) {
      each(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return std::pair{cpuSecondsOf(child) - before, wall.count()};
  };
  const auto [idleCpu, idleWall] = phase([](int) {});
  send(fresh[0]);
  const auto [copyCpu, copyWall] = phase([&](int) { send(fresh[0]); });
  const auto [newCpu, newWall] = phase([&](int i) { send(fresh[static_cast<std::size_t>(i) + 1]); });
  const double idleRate = idleCpu / idleWall;
  const double perCopy = (copyCpu - idleRate * copyWall) / copies;
  const double perNew = (newCpu - idleRate * newWall) / copies;
  const auto verify = mirl::bench::verificationSeconds();
  if (!verify) fail("verification bound");
  std::printf(
      "copies %d, %d ms apart, one write each; receiver CPU per copy of a message it has: %.1f us; "
      "per new message: %.1f us; one verification: %.1f us; copy / verification %.2f, new / "
      "verification %.2f\n",
      copies, gapMs, perCopy * 1e6, perNew * 1e6, *verify * 1e6, perCopy / *verify,
      perNew / *verify);
  close(down[1]);
  int status = 0;
  waitpid(child, &status, 0);
  (void)(*host)->close();
  return 0;
}
