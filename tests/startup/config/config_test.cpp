/*
 * Checks how an INI settings file becomes either a set of usable settings or one problem to tell
 * the user. The fixture builds a real folder tree, a test writes its INI text there, and
 * readConfig returns a variant whose held type says which of the two outcomes came. The remaining
 * tests take the helpers one at a time: the check for missing paths, the listen address parser and
 * the expansion of a leading tilde. Two tests change state of the whole process, the configuration
 * globals and HOME, and do not put it back.
 */
#include "startup/config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "startup/globals.hpp"
#include "support/temp_folder.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;

// A working folder with the usual sub-folders "bin", "logs" and "keys".
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.dir();
    for (const char* sub : {"bin", "logs", "keys"}) fs::create_directory(dir_ / sub);
    // A regular file, for the test that an existing path passes even when it is not a folder.
    std::ofstream(dir_ / "plain-file") << "x";
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Writes `text` with "@" replaced by the working folder; returns the file path.
  std::string writeConfig(std::string text) const {
    // The search resumes at the start of the inserted text, so the loop ends only while the
    // working folder's own path holds no "@".
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      text.replace(at, 1, dir_.string());
    }
    const std::string file = path("node.ini");
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is returned. Each call overwrites the same node.ini, so a test can have only one
    // config at a time.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  mirl::testing::TempFolder folder_{"mirl-config"};
  fs::path dir_;
};

const char* kGoodServer = "[server]\npath = @/bin\nsourcePort = 4001\n";
// Both strings end with a complete line, so a test can append another section directly. They still
// hold "@" and must pass through writeConfig.
const char* kGoodFolders = "[log]\npath = @/logs\n[nodeKey]\npath = @/keys\n";

struct ProblemCase {
  std::string name;
  std::string config;
  bool clientMode;
  std::string userMessage;  // "@" stands for the working folder
};

// The checks run in a fixed order: server folder (service mode only), port, log folder, node key
// folder, metrics address. Several cases hold two faults and expect the message of the earlier
// one; with a bad port and a missing log folder, only the port is told.
TEST_F(ConfigFiles, OnlyTheFirstProblemIsTold) {
  const std::string ini = "@/node.ini";
  // A missing section or key reads as an empty path, hence the two spaces in "Path  doesn't
  // exist". In the client mode case the bad server folder is passed over, and that message comes
  // from the absent log section. The port 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds. In "@/none#1" the "#" starts a comment, so the path looked up ends in
  // "none".
  const std::vector<ProblemCase> cases{
      {"parse error", "[server\n", false,
       "Fail to read file " + ini + ": unclosed section: [server\n\n"},
      {"server folder before port", "[server]\npath=@/none\nsourcePort=x\n", false,
       "Path @/none doesn't exist\n"},
      {"empty server path", "[server]\nsourcePort=1\n", false, "Path  doesn't exist\n"},
      {"port before log folder", "[server]\npath=@/bin\nsourcePort=08080\n[log]\npath=@/none\n",
       false,
       "Fail to read config for sourcePort strconv.ParseInt: parsing \"08080\": invalid syntax\n"},
      {"missing port", "[server]\npath=@/bin\n", false,
       "Fail to read config for sourcePort strconv.ParseInt: parsing \"\": invalid syntax\n"},
      {"port out of range", "[server]\nsourcePort=9223372036854775808\n", true,
       "Fail to read config for sourcePort strconv.ParseInt: parsing \"9223372036854775808\": "
       "value out of range\n"},
      {"client mode skips the server folder", "[server]\npath=@/none\nsourcePort=1\n", true,
       "Path  doesn't exist\n"},
      {"log before node key",
       std::string(kGoodServer) + "[log]\npath=@/none1\n[nodeKey]\npath=@/none2\n", false,
       "Path @/none1 doesn't exist\n"},
      {"no nodeKey section", std::string(kGoodServer) + "[log]\npath=@/logs\n", false,
       "Path  doesn't exist\n"},
      {"section names are case-sensitive", std::string(kGoodServer) + "[Log]\npath=@/logs\n", false,
       "Path  doesn't exist\n"},
      {"spaces inside the brackets", std::string(kGoodServer) + "[ log ]\npath=@/logs\n", false,
       "Path  doesn't exist\n"},
      {"comment cut from a path", std::string(kGoodServer) + "[log]\npath=@/none#1\n", true,
       "Path @/none doesn't exist\n"},
      {"metrics address after the folders",
       std::string(kGoodServer) + "[log]\npath=@/none\n[metrics]\nlisten=nonsense\n", false,
       "Path @/none doesn't exist\n"},
      {"metrics address without a port",
       std::string(kGoodServer) + kGoodFolders + "[metrics]\nlisten = 127.0.0.1\n", true,
       "Fail to read config for metrics listen address \"127.0.0.1\": expected "
       "HOST:PORT\n"},
      {"metrics address with a name",
       std::string(kGoodServer) + kGoodFolders + "[metrics]\nlisten = example.org:9464\n", false,
       "Fail to read config for metrics listen address \"example.org:9464\": the host "
       "must be an IPv4 address or localhost\n"},
  };
  for (const auto& c : cases) {
    // The assertion below leaves the whole test at the first wrong outcome, so the trace is what
    // names the failing case.
    SCOPED_TRACE(c.name);
    const auto outcome = readConfig(writeConfig(c.config), c.clientMode);
    ASSERT_TRUE(std::holds_alternative<ConfigProblem>(outcome));
    std::string expected = c.userMessage;
    // The same replacement as in writeConfig, so that the expected message names the real folder.
    for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@', at)) {
      expected.replace(at, 1, dir_.string());
    }
    EXPECT_EQ(std::get<ConfigProblem>(outcome).userMessage, expected);
  }
}

TEST_F(ConfigFiles, ProblemsWithTheFileItself) {
  const auto missing = std::get<ConfigProblem>(readConfig(path("none.ini"), false));
  EXPECT_EQ(missing.userMessage, "Path " + path("none.ini") + " doesn't exist\n");
  EXPECT_EQ(missing.errorText, "stat " + path("none.ini") + ": No such file or directory");

  // A folder passes the existence check and fails only when it is read, so the message differs
  // from that for a missing file.
  const auto folder = std::get<ConfigProblem>(readConfig(path("bin"), false));
  EXPECT_EQ(folder.userMessage,
            "Fail to read file " + path("bin") + ": read " + path("bin") + ": Is a directory\n");
  EXPECT_EQ(folder.errorText, "read " + path("bin") + ": Is a directory");

  // The server folder is valid here, so the check gets as far as the port. The error text carries
  // the bare reason, without the "Fail to read config" lead of the user message.
  const auto badPort = std::get<ConfigProblem>(
      readConfig(writeConfig("[server]\npath=@/bin\nsourcePort=0x\n"), false));
  EXPECT_EQ(badPort.errorText, "strconv.ParseInt: parsing \"0x\": invalid syntax");
}

// One file covers the accepted syntax: a key before any section used through %(base)s, a trailing
// comment, and values in double quotes or backquotes. The port is hexadecimal: 0x1F90 = 4096 +
// 3840 + 144 = 8080.
TEST_F(ConfigFiles, ServiceModeReadsEverySetting) {
  const auto outcome =
      readConfig(writeConfig("base = @\n"
                             "[server]\npath = %(base)s/bin\nsourcePort = 0x1F90 # http-alt\n"
                             "[explorer]\nserver = \"http://127.0.0.1:8000/\"\n"
                             "[log]\npath = @/logs/\n[nodeKey]\npath = `@/keys`\n"),
                 false);
  // The streamed message is evaluated only when the assertion fails, so this std::get cannot throw
  // on a good outcome.
  ASSERT_TRUE(std::holds_alternative<ConfigSettings>(outcome))
      << std::get<ConfigProblem>(outcome).userMessage;
  const auto& settings = std::get<ConfigSettings>(outcome);
  EXPECT_EQ(settings.mirlServerPath, path("bin"));
  EXPECT_EQ(settings.explorerServer, "http://127.0.0.1:8000/");
  EXPECT_EQ(settings.sourcePort, 8080);
  EXPECT_EQ(settings.logFolderPath, path("logs") + "/");  // not cleaned: no "~"
  EXPECT_EQ(settings.nodeKeyFolderPath, path("keys"));
}

TEST_F(ConfigFiles, ClientModeNeedsNeitherServerFolderNorExplorer) {
  const auto outcome = readConfig(
      writeConfig("[server]\nsourcePort = \"70000\"\n" + std::string(kGoodFolders)), true);
  ASSERT_TRUE(std::holds_alternative<ConfigSettings>(outcome))
      << std::get<ConfigProblem>(outcome).userMessage;
  const auto& settings = std::get<ConfigSettings>(outcome);
  EXPECT_EQ(settings.mirlServerPath, "");
  EXPECT_EQ(settings.explorerServer, "");
  EXPECT_EQ(settings.sourcePort, 70000);  // the range is the host's business
}

TEST_F(ConfigFiles, ExistenceIsNotKindOrPermission) {
  // A file where a folder is expected, and a path through a file (not
  // decidable), both pass: their use fails later with its own message.
  EXPECT_FALSE(findMissingPath(path("plain-file")).has_value());
  // The system answers "not a directory" here rather than "no such file", and only the latter
  // counts as missing.
  EXPECT_FALSE(findMissingPath(path("plain-file/sub")).has_value());
  EXPECT_FALSE(findMissingPath(path("bin")).has_value());
  EXPECT_TRUE(findMissingPath(path("none")).has_value());
  EXPECT_EQ(findMissingPath("")->userMessage, "Path  doesn't exist\n");
  // A C string call would stop at the NUL and find the existing "bin", so the path has to be
  // refused before that. The one-character std::string keeps the NUL, which a plain literal would
  // lose.
  EXPECT_EQ(findMissingPath(path("bin") + std::string(1, '\0') + "x")->errorText,
            "stat " + path("bin") + std::string(1, '\0') + "x: path contains a NUL byte");
}

TEST_F(ConfigFiles, LoadConfigFillsTheGlobals) {
  // loadConfig takes no path; it reads this global, which must therefore be set first.
  configFileLocation =
      writeConfig(std::string(kGoodServer) + "[explorer]\nserver=e\n" + kGoodFolders);
  loadConfig(false);
  EXPECT_EQ(mirlServerPath, path("bin"));
  EXPECT_EQ(explorerServer, "e");
  EXPECT_EQ(sourcePort, 4001);
  EXPECT_EQ(logFolderPath, path("logs"));
  EXPECT_EQ(nodeKeyFolderPath, path("keys"));
}

TEST_F(ConfigFiles, MetricsEndpointIsOptional) {
  const auto none = readConfig(writeConfig(std::string(kGoodServer) + kGoodFolders), false);
  ASSERT_TRUE(std::holds_alternative<ConfigSettings>(none));
  EXPECT_FALSE(std::get<ConfigSettings>(none).metricsListen);
  // A key with an empty value counts as not set, not as a malformed address.
  const auto empty = readConfig(
      writeConfig(std::string(kGoodServer) + kGoodFolders + "[metrics]\nlisten =\n"), false);
  ASSERT_TRUE(std::holds_alternative<ConfigSettings>(empty));
  EXPECT_FALSE(std::get<ConfigSettings>(empty).metricsListen);
  const auto set = readConfig(
      writeConfig(std::string(kGoodServer) + kGoodFolders + "[metrics]\nlisten = localhost:9464\n"),
      false);
  ASSERT_TRUE(std::holds_alternative<ConfigSettings>(set));
  ASSERT_TRUE(std::get<ConfigSettings>(set).metricsListen);
  EXPECT_EQ(std::get<ConfigSettings>(set).metricsListen->text(), "127.0.0.1:9464");
}

// The text form always shows the numeric address, so localhost comes back as 127.0.0.1. Ports 0
// and 65535 are the accepted ends of the range. Signs, spaces and leading zeros are refused, so
// 080 is not taken for 80, and the last bad port is too long even for 64 bits.
TEST(ParseListenEndpoint, AcceptsIpv4OrLocalhostAndAPort) {
  const std::pair<std::string, std::string> good[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"}, {"localhost:0", "127.0.0.1:0"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},   {"10.1.2.255:80", "10.1.2.255:80"},
  };
  for (const auto& [text, expected] : good) {
    const auto parsed = parseListenEndpoint(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.message();
    EXPECT_EQ(parsed->text(), expected);
  }
  for (const char* bad : {"", ":9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536",
                          "127.0.0.1:-1", "127.0.0.1:+80", "127.0.0.1:080", "127.0.0.1: 80",
                          " 127.0.0.1:80", "127.0.0.256:80", "127.0.0:80", "127.0.0.1.1:80",
                          "127.00.0.1:80", "[::1]:80", "::1:80", "LOCALHOST:80", "host:80",
                          "127.0.0.1:99999999999999999999"}) {
    EXPECT_FALSE(parseListenEndpoint(bad)) << bad;
  }
}

// After "~/" the joined path is cleaned: from /home/u, "~/../.." climbs two levels to "/". Text
// without that prefix comes back untouched, even "logs/./".
TEST(ExpandHomePrefix, OnlyALeadingTildeAndSlash) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~/logs/", "/home/u/logs"},
      {"~//a/./b/../c", "/home/u/a/c"},
      {"~/../..", "/"},
      {"~user/logs", "~user/logs"},
      {"~~", "~~"},
      {"logs/./", "logs/./"},
      {"/abs//x/", "/abs//x/"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(expandHomePrefix(input, "/home/u"), expected) << input;
  }
  // A lone tilde gives the home directory exactly as recorded.
  EXPECT_EQ(expandHomePrefix("~", "/home/u/"), "/home/u/");
  EXPECT_EQ(expandHomePrefix("~/", "/home/u/"), "/home/u");
}

TEST(NormalizeFilePath, UsesTheUserDatabaseNotHome) {
  const auto recorded = lookupHomeDirectory(::getuid());
  ASSERT_TRUE(recorded.ok()) << recorded.message();
  // HOME now disagrees with the user database, so a lookup through the environment would fail the
  // checks below.
  ASSERT_EQ(::setenv("HOME", "/nonexistent-home-for-test", 1), 0);
  EXPECT_EQ(normalizeFilePath("~"), *recorded);
  // When the recorded home is "/", plain joining would expect "//logs", hence the separate case.
  EXPECT_EQ(normalizeFilePath("~/logs/"), *recorded == "/" ? "/logs" : *recorded + "/logs");
  EXPECT_EQ(normalizeFilePath("./logs/"), "./logs/");
}

TEST(LookupHomeDirectory, UnknownUserIsAnError) {
  constexpr uid_t kUnknown = 0x7ffffff0;
  // The test means something only if this machine has no such user, so that is confirmed first.
  // 0x7ffffff0 is the 2147483632 in the message.
  ASSERT_EQ(::getpwuid(kUnknown), nullptr);
  EXPECT_EQ(lookupHomeDirectory(kUnknown).message(),
            "user id 2147483632 has no entry in the user database");
}

}  // namespace
}  // namespace mirl
