// The real program through the main log, the public address and the node
// key, against a local address service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "support/local_http_server.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lines of the main log without their "[LEVEL]: date time - " stamp.
std::vector<std::string> logMessages(const fs::path& log) {
  std::vector<std::string> messages;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // A line such as "[INFO]: 01-02 10:00 - Current IP is X" becomes "[INFO] Current IP is X". The
    // cut is at the first " - ", so a later one stays in the message; a line without one is kept
    // whole behind its level part.
    const auto level = line.substr(0, line.find(':'));
    const auto dash = line.find(" - ");
    messages.push_back(level + " " + (dash == std::string::npos ? line : line.substr(dash + 3)));
  }
  return messages;
}

// Each test gets a new fixture and so its own folder; run() relies on SetUp having written
// node.ini there.
class IdentitySteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.dir();
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "keys");
    // The unnamed stream is closed at the end of the statement, so the file is complete before a
    // program reads it.
    std::ofstream(dir_ / "node.ini") << "[server]\npath = .\nsourcePort = 0\n"
                                        "[explorer]\nserver = http://127.0.0.1:1/\n"
                                        "[log]\npath = logs\n[nodeKey]\npath = keys\n";
  }
  // The variable belongs to the whole test process, so without this a later test would still see
  // the address of a stopped server.
  void TearDown() override { ::unsetenv("MIRL_PUBLIC_IP_URL"); }

  testing::ProgramRun run(const std::string& addressServiceUrl,
                          std::vector<std::string> options = {}) {
    ::setenv("MIRL_PUBLIC_IP_URL", addressServiceUrl.c_str(), 1);
    // The fixed arguments go in front of the caller's: {"-client"} becomes the binary, -config,
    // node.ini, -client.
    options.insert(options.begin(), {MIRL_NODE_BINARY, "-config", "node.ini"});
    auto result = testing::runProgram(options, dir_.string());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_FALSE(result.timedOut);
    return result;
  }

  mirl::testing::TempFolder folder_{"mirl-identity"};
  fs::path dir_;
};

// The server can be neither copied nor moved; it is built directly in the caller's variable. The
// handler holds its own copy of body, as it runs after this function has returned.
testing::LocalHttpServer addressService(const std::string& body) {
  return testing::LocalHttpServer([body](const std::string&, int connection) {
    testing::sendAll(connection, testing::httpResponse(200, body));
  });
}

TEST_F(IdentitySteps, UnreachableAddressServiceAbortsBeforeAnyKeyExists) {
  testing::LocalHttpServer closed([](const std::string&, int connection) { ::close(connection); });
  const auto service = run(closed.url("/"));
  EXPECT_EQ(service.exitStatus, 2);
  EXPECT_THAT(service.err, HasSubstr("public address lookup of"));
  EXPECT_THAT(logMessages(dir_ / "logs" / "mirl-p2p-node.log"),
              ::testing::ElementsAre("[DEBUG] Start mirl p2p node", "[DEBUG] Mirl server path is .",
                                     "[DEBUG] Mirl Explorer server is http://127.0.0.1:1/",
                                     "[DEBUG] Log folder path is logs",
                                     "[DEBUG] Node key folder path is keys"));
  EXPECT_TRUE(fs::is_empty(dir_ / "keys"));

  // Client mode does not name the server program or the explorer.
  fs::remove(dir_ / "logs" / "mirl-p2p-node.log");
  const auto client = run(closed.url("/"), {"-client"});
  EXPECT_EQ(client.exitStatus, 2);
  EXPECT_THAT(
      logMessages(dir_ / "logs" / "mirl-p2p-node.log"),
      ::testing::ElementsAre("[DEBUG] Start mirl p2p node", "[DEBUG] Log folder path is logs",
                             "[DEBUG] Node key folder path is keys"));
}

TEST_F(IdentitySteps, FirstStartCreatesTheKeyAndLaterStartsKeepIt) {
  auto service = addressService("203.0.113.7");
  const auto first = run(service.url("/"));
  EXPECT_THAT(logMessages(dir_ / "logs" / "mirl-p2p-node.log"),
              ::testing::Contains("[INFO] Current IP is 203.0.113.7"));

  const auto keyFile = dir_ / "keys" / "node.key";
  const std::string key = readFile(keyFile);
  // Stops here when no key was written, since readFile then gives size 0.
  ASSERT_EQ(key.size(), 68u);
  EXPECT_EQ(key.substr(0, 4), std::string("\x08\x01\x12\x40", 4));
  struct stat info {};
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  // The mask drops the file type bits: 0100600 becomes 0600, read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto loaded = p2p::PrivateKey::unmarshal(p2p::asBytes(key));
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded->type(), p2p::KeyType::Ed25519);

  run(service.url("/"));
  EXPECT_EQ(readFile(keyFile), key);
  (void)first;
}

TEST_F(IdentitySteps, BrokenKeyFileAborts) {
  auto service = addressService("203.0.113.7");
  std::ofstream(dir_ / "keys" / "node.key");  // empty
  const auto result = run(service.url("/"));
  EXPECT_EQ(result.exitStatus, 2);
  // A failed lookup also ends with status 2; this tells the two causes apart.
  EXPECT_THAT(result.err, Not(HasSubstr("public address lookup")));
  EXPECT_FALSE(result.err.empty());
  EXPECT_EQ(readFile(dir_ / "keys" / "node.key"), "");
}

TEST_F(IdentitySteps, AddressBodyIsKeptByteForByte) {
  auto service = addressService("198.51.100.2\n");
  run(service.url("/"));
  const std::string log = readFile(dir_ / "logs" / "mirl-p2p-node.log");
  // The first newline comes from the body, the second ends the log line. The raw text is searched
  // because logMessages splits at newlines.
  EXPECT_THAT(log, HasSubstr("Current IP is 198.51.100.2\n\n"));
}

}  // namespace
}  // namespace mirl
