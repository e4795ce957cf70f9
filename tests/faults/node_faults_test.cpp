// Faults around a running node process: a peer killed mid-transfer, the log
// folder removed, the log disk full, a server program that hangs, crashes or
// floods. Each time the node says what happened and keeps chatting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "client/request_app_response.hpp"
#include "faults/fault_support.hpp"
#include "support/process_stats.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChatNode;
using testing::countOf;
using testing::eventually;
using ::testing::HasSubstr;
using testing::NodeProcess;
using testing::saysAndIsHeard;

TEST(PeerFaults, PeerKilledMidTransferIsDroppedAndTheOthersChatOn) {
  auto nodes = testing::startChatNetwork({-1, 0, 0});
  ASSERT_TRUE(testing::waitUntilAllHearAll(nodes));
  auto& a = *nodes[0].process;
  auto& b = *nodes[1].process;
  auto& c = *nodes[2].process;
  const long descriptorsWithC = testing::openDescriptors(a.pid());

  // Big lines flow both ways when C dies: C's towards A and B, A's towards B and C.
  const std::string big(60000, 'x');
  constexpr int kLines = 12;
  for (int i = 0; i < kLines; ++i) c.write("from-c " + std::to_string(i) + " " + big + "\n");
  ASSERT_TRUE(a.waitForOutput(nodes[2].shortId + ": from-c 0 ", 30s));
  // C stops reading before A's lines go, so bytes for it wait unread in its
  // socket when it dies: its kernel answers with a reset, not an end of
  // stream that reads like an ordinary close.
  ::kill(c.pid(), SIGSTOP);
  for (int i = 0; i < kLines; ++i) a.write("from-a " + std::to_string(i) + " " + big + "\n");
  ASSERT_TRUE(b.waitForOutput(nodes[0].shortId + ": from-a 0 ", 30s));
  ::kill(c.pid(), SIGKILL);
  EXPECT_EQ(c.waitExit(10s), 128 + SIGKILL);

  // A notes the end of C's connection and lets go of its socket.
  EXPECT_TRUE(a.waitForLog("with " + c.peerId() + " closed", 30s)) << a.log();
  EXPECT_TRUE(eventually([&] { return testing::openDescriptors(a.pid()) < descriptorsWithC; }, 30s))
      << testing::openDescriptors(a.pid()) << " >= " << descriptorsWithC;
  // A's big lines reach B exactly once each; A and B chat on.
  for (int i = 0; i < kLines; ++i) {
    const std::string line = nodes[0].shortId + ": from-a " + std::to_string(i) + " " + big + "\n";
    ASSERT_TRUE(b.waitForOutput(line, 30s)) << i;
    EXPECT_EQ(countOf(b.out(), line), 1u) << i;
  }
  EXPECT_TRUE(saysAndIsHeard(nodes[0], nodes[1], "after the kill from a"));
  EXPECT_TRUE(saysAndIsHeard(nodes[1], nodes[0], "after the kill from b"));
  EXPECT_EQ(a.err() + b.err(), "");
}

TEST(LogFaults, LogFolderRemovedWhileRunning) {
  auto nodes = testing::startChatNetwork({-1, 0});
  ASSERT_TRUE(testing::waitUntilAllHearAll(nodes));
  auto& a = *nodes[0].process;
  fs::remove_all(a.dir() / "logs");
  a.write("/discover\n");  // a log line after the removal
  // The open log file, gone from the folder, still takes the lines: nothing is lost or reported.
  EXPECT_TRUE(saysAndIsHeard(nodes[0], nodes[1], "folder gone"));
  EXPECT_TRUE(saysAndIsHeard(nodes[1], nodes[0], "still here"));
  const auto open = testing::openFileTargets(a.pid());
  EXPECT_NE(std::find_if(open.begin(), open.end(),
                         [](const std::string& target) {
                           return target.find("mirl-p2p-node.log (deleted)") != std::string::npos;
                         }),
            open.end());
  a.interrupt();
  EXPECT_EQ(a.waitExit(20s), 0);
  // A task that is never waited for may publish while the network closes;
  // that publish fails and is reported like any other.
  EXPECT_THAT(a.err(), ::testing::AnyOf("", "pubsub is closed\n"));
}

// The file the node writes as its main log, seen from outside its mount namespace.
fs::path mainLogOf(NodeProcess& node) {
  return fs::path("/proc/" + std::to_string(node.pid()) + "/root") /
         fs::relative(node.dir() / "logs" / "mirl-p2p-node.log", "/");
}

TEST(LogFaults, FullLogDiskLosesLinesWithAReportAndTheNodeChatsOn) {
  // The node's log folder is a small tmpfs in a mount namespace of its own.
  NodeProcess::Options options;
  options.beforeExec = [] {
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    ::mount("tmpfs", "logs", "tmpfs", 0, "size=128k");
  };
  std::vector<ChatNode> nodes;
  nodes.push_back({std::make_unique<NodeProcess>(options), "", ""});
  auto& a = *nodes[0].process;
  nodes[0].address = a.address();
  ASSERT_NE(nodes[0].address, "") << a.err();
  const std::string mounts = testing::readWhole("/proc/" + std::to_string(a.pid()) + "/mountinfo");
  if (mounts.find((a.dir() / "logs").string() + " ") == std::string::npos) {
    GTEST_SKIP() << "no tmpfs could be mounted here (needs CAP_SYS_ADMIN); the file size limit "
                    "case covers the same path";
  }
  nodes[0].shortId = shortPeerIdFromBase58(a.peerId());
  NodeProcess::Options second;
  second.extraArgs = {"-d", nodes[0].address};
  nodes.push_back({std::make_unique<NodeProcess>(second), "", ""});
  nodes[1].address = nodes[1].process->address();
  nodes[1].shortId = shortPeerIdFromBase58(nodes[1].process->peerId());
  ASSERT_TRUE(testing::waitUntilAllHearAll(nodes));

  // Fill the disk.
  const fs::path log = mainLogOf(a);
  {
    std::ofstream filler(log.parent_path() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
    }
  }
  // The log's last page may still have room: log until a line finds none.
  const bool reported = eventually(
      [&] {
        a.write("/discover\n");
        return a.err().find("Failed to write to log, write ") != std::string::npos;
      },
      30s, 100ms);
  EXPECT_TRUE(reported) << a.err();
  EXPECT_THAT(a.err(), HasSubstr("No space left on device\n"));
  EXPECT_TRUE(saysAndIsHeard(nodes[0], nodes[1], "disk full"));
  EXPECT_TRUE(saysAndIsHeard(nodes[1], nodes[0], "still here"));

  // Room again: the next lines reach the file.
  fs::remove(log.parent_path() / "filler");
  const std::size_t before = countOf(testing::readWhole(log), "Sending out discover request\n");
  a.write("/discover\n");
  EXPECT_TRUE(eventually(
      [&] { return countOf(testing::readWhole(log), "Sending out discover request\n") > before; },
      20s));
  a.interrupt();
  EXPECT_EQ(a.waitExit(20s), 0);
}

TEST(LogFaults, FileSizeLimitLosesLinesWithAReportAndTheNodeChatsOn) {
  auto nodes = testing::startChatNetwork({-1, 0});
  ASSERT_TRUE(testing::waitUntilAllHearAll(nodes));
  auto& a = *nodes[0].process;
  // From outside, as an administrator would: every file write past one byte
  // now fails (EFBIG) and the kernel sends SIGXFSZ, which must not end the node.
  rlimit old{};
  ASSERT_EQ(::prlimit(a.pid(), RLIMIT_FSIZE, nullptr, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = 1;
  ASSERT_EQ(::prlimit(a.pid(), RLIMIT_FSIZE, &tight, nullptr), 0) << std::strerror(errno);

  a.write("/discover\n");
  EXPECT_TRUE(eventually(
      [&] { return a.err().find("Failed to write to log, write ") != std::string::npos; }, 20s))
      << a.err();
  EXPECT_THAT(a.err(), HasSubstr("File too large\n"));
  EXPECT_TRUE(saysAndIsHeard(nodes[0], nodes[1], "file too large"));
  EXPECT_TRUE(saysAndIsHeard(nodes[1], nodes[0], "still here"));

  ASSERT_EQ(::prlimit(a.pid(), RLIMIT_FSIZE, &old, nullptr), 0);
  const std::size_t before = countOf(a.log(), "Sending out discover request\n");
  a.write("/discover\n");
  EXPECT_TRUE(
      eventually([&] { return countOf(a.log(), "Sending out discover request\n") > before; }, 20s));
  a.interrupt();
  EXPECT_EQ(a.waitExit(20s), 0);
}

// What the server program does depends on the certificate's content.
const std::string kUnrulyServer =
    "case \"$(cat \"$2\")\" in\n"
    "  hang) sleep 1000 & echo $! > sleeper; wait;;\n"
    "  crash) kill -SEGV $$;;\n"
    "  flood) yes;;\n"
    "  *) echo 7;;\n"
    "esac";

TEST(ServerProgramFaults, HangingCrashingOrFloodingProgramIsStoppedAndTheNodeGoesOn) {
  auto nodes = testing::startChatNetwork({-1, 0});
  auto& server = *nodes[0].process;
  auto& asker = *nodes[1].process;
  server.writeServer(kUnrulyServer);
  ASSERT_TRUE(testing::waitUntilAllHearAll(nodes));
  const auto certificate = [&](const std::string& content) {
    const fs::path path = asker.dir() / content;
    std::ofstream(path) << content;
    return path.string();
  };
  const auto answered = [&](const std::string& content, const std::string& result) {
    return asker.waitForLog(
        "Got response app Id " + getSha256FromBytes(content) + " : 127.0.0.1 -> " + result + "\n",
        40s);
  };

  // Hanging: the dispatcher is held until the limit; a chat line sent
  // meanwhile is printed once the program is stopped.
  asker.write("/appId " + certificate("hang") + "\n");
  const fs::path sleeperFile = server.dir() / "srv" / "sleeper";
  ASSERT_TRUE(
      eventually([&] { return fs::exists(sleeperFile) && fs::file_size(sleeperFile) > 0; }, 20s));
  asker.write("while it hangs\n");
  EXPECT_TRUE(answered("hang", ""));
  EXPECT_TRUE(server.waitForLog("srv/mirl_server ran longer than 10 s and was stopped\n", 5s))
      << server.log();
  EXPECT_TRUE(server.waitForOutput(nodes[1].shortId + ": while it hangs\n", 20s));
  // What the program started went with it.
  const pid_t sleeper = std::stoi(testing::readWhole(sleeperFile));
  EXPECT_TRUE(eventually([&] { return !testing::processRuns(sleeper); }, 10s));

  asker.write("/appId " + certificate("crash") + "\n");
  EXPECT_TRUE(answered("crash", ""));
  asker.write("/appId " + certificate("flood") + "\n");
  EXPECT_TRUE(answered("flood", ""));
  EXPECT_TRUE(
      server.waitForLog("srv/mirl_server wrote more than 1048576 bytes and was stopped\n", 5s));
  asker.write("/appId " + certificate("fine") + "\n");
  EXPECT_TRUE(answered("fine", "7"));
  EXPECT_TRUE(saysAndIsHeard(nodes[1], nodes[0], "after the faults"));
  EXPECT_TRUE(saysAndIsHeard(nodes[0], nodes[1], "and back"));

  // SIGINT while the program hangs: the node ends at once and takes the
  // program's group with it.
  fs::remove(sleeperFile);
  asker.write("/appId " + certificate("hang") + "\n");
  ASSERT_TRUE(
      eventually([&] { return fs::exists(sleeperFile) && fs::file_size(sleeperFile) > 0; }, 20s));
  const pid_t secondSleeper = std::stoi(testing::readWhole(sleeperFile));
  server.interrupt();
  EXPECT_EQ(server.waitExit(5s), 0);
  EXPECT_TRUE(eventually([&] { return !testing::processRuns(secondSleeper); }, 5s));
  // The answer to the stopped test may meet the closed pubsub; that is all it may print.
  EXPECT_THAT(server.err(), ::testing::AnyOf("", "pubsub is closed\n"));
}

}  // namespace
}  // namespace mirl
