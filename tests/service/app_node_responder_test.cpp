/*
 * Runs small shell scripts in place of the app's server program and checks what is taken as its
 * result and what is then published for a request. The first tests call testAppNode directly and
 * cover output, arguments, lookup and programs that cannot start. The later ones hand a
 * certificate to pubsubRequestAppIDHandle and read the answer back through the same topic node.
 * Working directory, PATH and TMPDIR belong to the whole process, so they are changed through
 * scoped objects, which have to be declared after the folders they point to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "client/app_test_support.hpp"
#include "client/pubsub_nodes.hpp"
#include "client/request_app_response.hpp"
#include "service/test_app_node.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using testing::MainLogCapture;
using testing::ScopedEnv;
using testing::TempFolder;

// Remembers the old directory before changing it and returns there at the end of the scope.
// Copying is ruled out, since a second object would restore the directory again at another time.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& folder)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(old_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

// The first line names the interpreter, without which the system does not run a text file as a
// program.
std::string serverScript(const std::string& body) {
  return "#!/bin/sh\n" + body + "\n";
}

TEST(TestAppNode, ResultIsTheOutputOfASuccessfulRunWithoutOneLineFeed) {
  MainLogCapture log;
  struct Case {
    std::string script;
    std::string result;
  };
  const Case cases[] = {
      {"printf '42\\n'", "42"},
      {"printf '42\\n\\n'", "42\\n"},
      {"printf '42\\r\\n'", "42\r"},
      {"printf 4 >&2; printf 2; printf 0 >&2", "420"},  // both streams, in order
      {"printf '42'; exit 1", ""},
      {"exit 0", ""},
      {"printf 42; kill -9 $$", ""},
      {"cat; printf 7", "7"},             // input is the null device
      {"head -c 2000000 /dev/zero", ""},  // beyond the 1 MiB output limit
      {"yes", ""},                        // endless output ends the program
      {"(sleep 3 &); printf 9", "9"},     // a leftover child holding the pipe
  };
  TempFolder folder;
  const std::string cert = folder.write("cert.pem", "certificate");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    folder.write("mirl_server", serverScript(c.script), true);
    const auto started = std::chrono::steady_clock::now();
    std::string expected = c.result;
    // The table spells this one result with a backslash and an n; here it becomes a real line
    // feed. Of two trailing line feeds only one is dropped.
    if (expected == "42\\n") expected = "42\n";
    EXPECT_EQ(testAppNode(folder.path(), cert), expected);
    // The limit lies below the 3 s of the leftover sleep, so waiting until that child closes the
    // pipe would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  }
  EXPECT_TRUE(log.contains("[INFO] Start to test node for " + cert + "\n"));
  // With WNOHANG a child that still runs would give 0, and a finished but unreaped one its process
  // id. Only -1 with ECHILD means none is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // every program reaped: no child left
  EXPECT_EQ(errno, ECHILD);
}

TEST(TestAppNode, RunsFolderProgramWithArgumentsInThatFolder) {
  TempFolder folder;
  const std::string cert = folder.write("c.pem", "xyz");
  folder.write("mirl_server",
               serverScript(R"x(printf '%s|%s|%s|%s|' "$0" "$1" "$2" "$(pwd)"; cat "$2")x"), true);
  // The folder was passed with //./ at its end, yet both the program path and the working
  // directory come out in plain form.
  EXPECT_EQ(testAppNode(folder.path() + "//./", cert),
            folder / "mirl_server" + "|testKey|" + cert + "|" + folder.path() + "|xyz");
}

TEST(TestAppNode, FindsTheProgramThroughPathWhenNoFolderIsGiven) {
  TempFolder bin;
  TempFolder elsewhere;
  bin.write("mirl_server", serverScript("printf 'found %s' \"$(pwd)\""), true);
  const std::string cert = bin.write("c.pem", "");
  {
    // The folder that does not exist has to be skipped and the search continued. The program then
    // runs in our working directory, not in the one where it was found.
    ScopedEnv path("PATH", "/nonexistent:" + bin.path() + ":/usr/bin:/bin");
    ScopedWorkingDirectory here(elsewhere.path());
    EXPECT_EQ(testAppNode("", cert), "found " + elsewhere.path());
  }
  {
    // An empty PATH entry is the working directory.
    ScopedEnv path("PATH", "/usr/bin:/bin:");
    ScopedWorkingDirectory here(bin.path());
    EXPECT_EQ(testAppNode("", cert), "found " + bin.path());
  }
  {
    // The program lies in the working directory, but PATH does not name that directory, so it must
    // not be found.
    ScopedEnv path("PATH", "/nonexistent");
    ScopedWorkingDirectory here(bin.path());
    EXPECT_EQ(testAppNode("", cert), "");
  }
}

TEST(TestAppNode, ProgramsThatCannotStartGiveTheEmptyResult) {
  TempFolder folder;
  const std::string cert = folder.write("c.pem", "");
  EXPECT_EQ(testAppNode(folder.path(), cert), "");              // missing
  EXPECT_EQ(testAppNode(folder / "missing-folder", cert), "");  // no working directory
  folder.write("mirl_server", serverScript("printf 1"), false);
  EXPECT_EQ(testAppNode(folder.path(), cert), "");  // not executable
  // execvp would hand such a file to the shell and print 1; the empty result shows that no such
  // fallback takes place.
  folder.write("mirl_server", "printf 1\n", true);
  EXPECT_EQ(testAppNode(folder.path(), cert), "");  // no interpreter line: not a program
}

TEST(TestAppNode, RelativeFolderIsTakenFromOurWorkingDirectory) {
  TempFolder folder;
  std::filesystem::create_directory(folder / "srv");
  folder.write("srv/mirl_server", serverScript("printf '%s' \"$(pwd)\""), true);
  const std::string cert = folder.write("c.pem", "");
  ScopedWorkingDirectory here(folder.path());
  // The folder serves both as the place of the program and as its working directory. Looking up
  // srv/mirl_server after changing into srv would search srv/srv and fail.
  EXPECT_EQ(testAppNode("srv", cert), folder / "srv");
}

// A node on the topic that reads back what it published itself.
class ResponderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::startTopicNode();
    ASSERT_TRUE(node_);
  }

  // Reads exactly one message. A timeout, undecodable data, another kind or a missing body all
  // give nullopt, so a message of another kind ahead of the answer counts as no answer.
  std::optional<ResponseAppNode> nextResponse(std::chrono::milliseconds limit = 5s) {
    auto message = node_->sub->next(limit);
    if (!message) return std::nullopt;
    auto request = decodeRequest(message->data);
    EXPECT_TRUE(request.ok());
    if (!request || request->type != RESPONSE_APP_NODE) return std::nullopt;
    return request->responseAppNode;
  }

  MainLogCapture log_;
  TempFolder folder_;
  TempFolder tmp_;
  // Declared last and so destroyed first, while the log capture and the folders still exist.
  std::unique_ptr<testing::TopicNode> node_;
};

TEST_F(ResponderTest, TestsACopyOfTheCertificateAndAlwaysAnswers) {
  ScopedEnv tmpdir("TMPDIR", tmp_.path());
  struct Case {
    std::string appId;
    std::string script;
    std::string result;
  };
  // The explicit length keeps the bytes after the embedded zero, where a plain C string would end
  // after BEGIN.
  const Case cases[] = {
      {std::string("-----BEGIN\0\xff-----\n", 17), "printf '123\\n'", "123"},
      {"", "printf 5", "5"},             // empty certificate, empty file
      {"cert", "printf 9; exit 3", ""},  // failed test: answered with ""
  };
  const std::string seen = folder_ / "seen";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // The certificate file is gone once the handler is done, so the script itself records its
    // path, its mode and its content for the checks below.
    folder_.write("mirl_server",
                  serverScript("printf '%s\\n' \"$2\" > " + seen + "; stat -c %a \"$2\" >> " +
                               seen + "; cat \"$2\" > " + (folder_ / "copy") + "\n" + c.script),
                  true);
    pubsubRequestAppIDHandle({1, 2, 3}, RequestAppNode{.appId = c.appId}, node_->ps(),
                             "203.0.113.9", folder_.path());
    const auto answer = nextResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (ResponseAppNode{
                           .appId = c.appId, .iP = "203.0.113.9", .sessionTimestamp = c.result}));

    EXPECT_EQ(testing::readWholeFile(folder_ / "copy"), c.appId);
    const std::string seenText = testing::readWholeFile(seen);
    const std::string certPath = seenText.substr(0, seenText.find('\n'));
    // After the path comes the mode: 600, readable and writable by the owner alone.
    EXPECT_EQ(seenText.substr(certPath.size()), "\n600\n");
    EXPECT_EQ(std::filesystem::path(certPath).parent_path(), tmp_.path());
    EXPECT_FALSE(std::filesystem::exists(certPath));

    const std::string key = getSha256FromBytes(c.appId);
    // The three messages are searched as one text, which also proves their order and that nothing
    // was logged between them.
    EXPECT_TRUE(log_.contains("[DEBUG] Received request node for app id " + key +
                              "\n[INFO] Start to test node for " + certPath +
                              "\n[DEBUG] Sending out app id response for " + key + "\n"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(ResponderTest, MissingProgramStillAnswersAndLeavesNoFile) {
  ScopedEnv tmpdir("TMPDIR", tmp_.path());
  pubsubRequestAppIDHandle({}, RequestAppNode{.appId = "c"}, node_->ps(), "203.0.113.9",
                           folder_.path());
  const auto answer = nextResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sessionTimestamp, "");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
}

TEST_F(ResponderTest, UnwritableTemporaryFolderSendsNoAnswer) {
  ScopedEnv tmpdir("TMPDIR", folder_ / "no-such-folder");
  // A working program is in place, so the missing answer can only come from the temporary file.
  folder_.write("mirl_server", serverScript("printf 1"), true);
  pubsubRequestAppIDHandle({}, RequestAppNode{.appId = "c"}, node_->ps(), "203.0.113.9",
                           folder_.path());
  // The short limit is enough because silence is expected, and the full time is spent on each
  // passing run.
  EXPECT_FALSE(nextResponse(500ms));
  // The whole log is compared: without a line about starting the test, the program was never run.
  EXPECT_EQ(log_.text(), "[DEBUG] Received request node for app id " +
                             getSha256FromBytes(std::string_view("c")) +
                             "\n[ERROR] Fail to write to tmp cert file\n");
}

}  // namespace
}  // namespace mirl
