// The real program's first start-up steps: options, the configuration
// location line, -help and the configuration problems.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "startup/options.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;

// Runs the built program as a child process with a scratch folder as its working directory, so
// relative names such as node.ini or logs are looked up there.
class NodeStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.dir();
  }

  testing::ProgramRun run(std::vector<std::string> options,
                          std::optional<uid_t> asUser = std::nullopt) {
    // The path becomes the program's argument 0, which is why the usage checks below expect
    // usageText(MIRL_NODE_BINARY). The list is taken by value, so the caller's copy stays as it
    // was.
    options.insert(options.begin(), MIRL_NODE_BINARY);
    auto result = runProgram(options, dir_.string(), asUser);
    EXPECT_FALSE(result.timedOut);
    return result;
  }

  // Names of the files in the working directory after a run.
  std::vector<std::string> filesLeft() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  mirl::testing::TempFolder folder_{"mirl-startup"};
  fs::path dir_;
};

TEST_F(NodeStartup, HelpPrintsLocationAndHelpAndReadsNothing) {
  // The second line names a configuration file that does not exist. Help still succeeds, so the
  // location is printed but the file is not opened.
  for (const auto& options : std::vector<std::vector<std::string>>{
           {"-help"}, {"--help", "-client", "-config", "missing/elsewhere.ini", "-d", "x"}}) {
    const auto result = run(options);
    const std::string location = options.size() > 1 ? "missing/elsewhere.ini" : "mirl-p2p-node.ini";
    EXPECT_EQ(result.out, "Config file location is " + location + "\n" + helpText());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(filesLeft().empty());
  }
}

TEST_F(NodeStartup, SingleLetterHShowsUsageOnly) {
  // Unlike -help, -h ends in the option parser: no location line is printed and the status is 2
  // instead of 0.
  const auto result = run({"-h"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, usageText(MIRL_NODE_BINARY));
  EXPECT_EQ(result.exitStatus, 2);
}

TEST_F(NodeStartup, UndefinedOptionShowsErrorAndUsage) {
  const auto result = run({"-client", "-x"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "flag provided but not defined: -x\n" + usageText(MIRL_NODE_BINARY));
  EXPECT_EQ(result.exitStatus, 2);
}

TEST_F(NodeStartup, MissingConfigFileIsToldAfterItsLocation) {
  const auto result = run({"-config", "nowhere.ini"});
  EXPECT_EQ(result.out, "Config file location is nowhere.ini\nPath nowhere.ini doesn't exist\n");
  // The problem is told twice, as a readable line on standard output and as the bare system error
  // on standard error.
  EXPECT_EQ(result.err, "stat nowhere.ini: No such file or directory\n");
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_TRUE(filesLeft().empty());
}

TEST_F(NodeStartup, DefaultConfigFileIsLookedForInTheWorkingDirectory) {
  const auto result = run({});
  EXPECT_EQ(result.out,
            "Config file location is mirl-p2p-node.ini\nPath mirl-p2p-node.ini doesn't exist\n");
  EXPECT_EQ(result.exitStatus, 2);
}

TEST_F(NodeStartup, BadPortIsToldOnStandardOutput) {
  // Both folders exist, so the port is the problem that gets reported. They must still be empty
  // afterwards, which shows that start-up stopped before writing a log or a key.
  fs::create_directories(dir_ / "logs");
  fs::create_directories(dir_ / "keys");
  std::ofstream(dir_ / "node.ini") << "[server]\npath = .\nsourcePort = 08080\n"
                                      "[log]\npath = logs\n[nodeKey]\npath = keys\n";
  // The port 08080 is refused for its leading zero and is not read as 8080.
  const auto result = run({"-config=node.ini"});
  EXPECT_EQ(result.out,
            "Config file location is node.ini\n"
            "Fail to read config for sourcePort strconv.ParseInt: parsing \"08080\": invalid "
            "syntax\n");
  EXPECT_EQ(result.err, "strconv.ParseInt: parsing \"08080\": invalid syntax\n");
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_TRUE(fs::is_empty(dir_ / "logs"));
  EXPECT_TRUE(fs::is_empty(dir_ / "keys"));
}

TEST_F(NodeStartup, HomeDirectoryThatCannotBeFoundAbortsWhenATildeNeedsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an entry";
  constexpr uid_t kUnknownUser = 0x7ffffff0;
  // Checks the precondition: the id must have no entry on this machine. 0x7ffffff0 is the
  // 2147483632 in the expected messages.
  ASSERT_EQ(::getpwuid(kUnknownUser), nullptr);
  fs::create_directories(dir_ / "logs");
  std::ofstream(dir_ / "node.ini") << "[server]\nsourcePort = 0\n[log]\npath = ~/logs\n";
  // The program runs as another user here, so others need search permission to enter the folder
  // and read permission to use it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const auto result = run({"-client", "-config", "node.ini"}, kUnknownUser);
  EXPECT_EQ(result.out,
            "Config file location is node.ini\n"
            "Fail to find the home directory for path ~/logs: user id 2147483632 has no entry in "
            "the user database\n");
  EXPECT_EQ(result.err, "user id 2147483632 has no entry in the user database\n");
  EXPECT_EQ(result.exitStatus, 2);

  // Without a tilde the home directory is never asked for: the next problem is told.
  std::ofstream(dir_ / "node.ini") << "[server]\nsourcePort = 0\n[log]\npath = logs\n";
  const auto plain = run({"-client", "-config", "node.ini"}, kUnknownUser);
  // The two spaces enclose an empty path: this node.ini sets a path only under [log].
  EXPECT_EQ(plain.out, "Config file location is node.ini\nPath  doesn't exist\n");
  EXPECT_EQ(plain.exitStatus, 2);
}

}  // namespace
}  // namespace mirl
