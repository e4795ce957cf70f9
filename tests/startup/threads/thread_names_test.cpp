// Every thread the node starts carries a name of its own, so that `top -H`,
// `perf` and a stack dump tell them apart; the mode decides which run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/node_process.hpp"
#include "support/temp_folder.hpp"

namespace mirl {
namespace {

using testing::NodeProcess;

// The names of the process's threads, sorted (duplicates kept).
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.empty()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool contains(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  });
}

// ThreadSanitizer's runtime starts a thread of its own in the node, which
// keeps the program's name.
#if defined(__SANITIZE_THREAD__)
constexpr long kUnnamedThreads = 2;
#else
constexpr long kUnnamedThreads = 1;
#endif

TEST(ThreadNames, EachThreadOfAServiceNodeIsNamed) {
  NodeProcess node;
  ASSERT_NE(node.address(), "");
  const std::vector<std::string> wanted = {
      "mirl-p2p-node", "p2p-io",      "dispatcher",  "announcer",   "explorer",
      "console",       "discovery-1", "discovery-2", "discovery-3", "discovery-4",
      "discovery-5",   "discovery-6", "discovery-7", "discovery-8"};
  // Only the main thread keeps the program's name: none of ours is left unnamed.
  std::vector<std::string> names;
  EXPECT_TRUE(testing::eventually([&] {
    names = threadNames(node.pid());
    return contains(names, wanted) && std::count(names.begin(), names.end(), "mirl-p2p-node") == kUnnamedThreads;
  })) << ::testing::PrintToString(names);
}

TEST(ThreadNames, AClientNodeRunsNoDiscoveryOrConsoleThreads) {
  testing::TempFolder folder("mirl-threads");
  const std::string appId = folder.write("app.id", "an app id");
  NodeProcess node({.extraArgs = {"-client", "-appIdPath", appId}});
  ASSERT_TRUE(node.waitForOutput("Wait for the result for 20s\n"));
  std::vector<std::string> names;
  EXPECT_TRUE(testing::eventually([&] {
    names = threadNames(node.pid());
    return contains(names, {"mirl-p2p-node", "p2p-io", "dispatcher"});
  })) << ::testing::PrintToString(names);
  for (const char* absent : {"discovery-1", "console", "explorer", "announcer"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), absent), 0) << absent;
  }
}

}  // namespace
}  // namespace mirl
