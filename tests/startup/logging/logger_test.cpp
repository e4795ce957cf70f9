/*
 * Follows log lines from the call through the level check and the formatter to the output. The
 * first tests use an output held in memory, and later ones write real files in scratch folders and
 * read them back. Expected times rely on a fixed clock together with a pinned time zone. The main
 * log is a global object, so its test has to detach the output and put the system clock back
 * before it ends.
 */
#include "startup/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "startup/globals.hpp"
#include "startup/logging/log_test_support.hpp"
#include "startup/rotating_writer.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using testing::fixedClock;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::permissionBits;
using testing::readFile;
using testing::ScopedTimeZone;
using testing::ScratchFolder;
using testing::writeFile;

// Stands in for a file. While failure holds a text, each write returns it as the error and stores
// nothing; clearing it lets writes succeed again.
class RecordingOutput : public LogOutput {
 public:
  p2p::Status write(std::string_view line) override {
    if (!failure.empty()) return p2p::makeError(failure);
    lines.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines;
  std::string failure;
};

// Shared by the tests that use the counting formatter, so a test that checks it must reset it
// first.
int formatterCalls = 0;
// Leaves out the time, so the expected lines need neither a clock nor a zone.
std::string countingFormatter(const LogEntry& entry) {
  ++formatterCalls;
  return std::string(lowerLevelName(entry.level)) + ":" + std::string(entry.message);
}

TEST(Logger, LevelDecidesWhatIsWrittenAndExcludedLinesAreNeverFormatted) {
  auto output = std::make_shared<RecordingOutput>();
  Logger log(&countingFormatter);
  log.setOutput(output);
  log.setLevel(LogLevel::debug);
  formatterCalls = 0;

  log.errorf("e%d", 1);
  log.warningf("w%d", 2);
  log.infof("i%s", "3");
  log.debugf("d%c", '4');
  log.tracef("t%d", 5);
  log.trace("plain trace");
  log.debug("plain debug");
  log.logf(LogLevel::panic, "p");
  // Eight calls give six lines, since both trace calls fall below the debug level.
  EXPECT_THAT(output->lines, ::testing::ElementsAre("error:e1", "warning:w2", "info:i3", "debug:d4",
                                                    "debug:plain debug", "panic:p"));
  // Formatting the trace lines before dropping them would make this 8.
  EXPECT_EQ(formatterCalls, 6);

  log.setLevel(LogLevel::error);
  EXPECT_FALSE(log.enabled(LogLevel::info));
  log.infof("dropped");
  log.errorf("kept");
  EXPECT_EQ(output->lines.back(), "error:kept");
  EXPECT_EQ(formatterCalls, 7);
}

TEST(Logger, LongFormattedMessagesAreComplete) {
  auto output = std::make_shared<RecordingOutput>();
  Logger log(&countingFormatter);
  log.setOutput(output);
  const std::string big(5000, 'z');
  // The message comes to 5005 characters; a shorter fixed buffer would cut off the closing |42]
  // first.
  log.infof("[%s|%d]", big.c_str(), 42);
  ASSERT_EQ(output->lines.size(), 1u);
  EXPECT_EQ(output->lines[0], "info:[" + big + "|42]");
}

TEST(Logger, EachLostLineIsReportedOnceOnStandardError) {
  auto output = std::make_shared<RecordingOutput>();
  output->failure = "disk full";
  Logger log;
  log.setOutput(output);
  ::testing::internal::CaptureStderr();
  log.info("one\n");
  log.error("two\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, disk full\nFailed to write to log, disk full\n");

  output->failure.clear();
  log.info("three\n");
  // Only the third line is stored: lines lost earlier are not kept back and sent again.
  EXPECT_EQ(output->lines.size(), 1u);
}

TEST(Logger, LoggerWithoutOutputWritesNothing) {
  Logger log;
  ::testing::internal::CaptureStderr();
  log.setLevel(LogLevel::trace);
  log.errorf("nowhere to go\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MainLog, SetUpWritesLeveledLinesIntoTheRotatedFile) {
  ScratchFolder folder;
  ScopedTimeZone zone(testing::kTwoHoursEast);
  // Set before setupMainLog, and deliberately untidy: the /./ and the closing slash must still
  // lead to the path below.
  logFolderPath = folder.path() + "/./logs/";
  const std::string path = folder / "logs/mirl-p2p-node.log";

  setupMainLog();
  // Replaced after set-up, so each line shows 12:03:27 UTC as 14:03:27 local time.
  logger.setClock(&fixedClock);
  EXPECT_EQ(logger.level(), LogLevel::debug);
  EXPECT_FALSE(fs::exists(path)) << "nothing is opened before the first line";

  logger.debugf("Start mirl p2p node\n");
  logger.tracef("dropped\n");
  logger.infof("Current IP is %s\n", "203.0.113.7");
  // The layout adds no line end of its own, so the next entry continues on the same line of the
  // file.
  logger.errorf("no line end");
  logger.debugf(" runs on\n");
  EXPECT_EQ(readFile(path),
            "[DEBUG]: 2020-10-05 14:03:27 - Start mirl p2p node\n"
            "[INFO]: 2020-10-05 14:03:27 - Current IP is 203.0.113.7\n"
            "[ERROR]: 2020-10-05 14:03:27 - no line end"
            "[DEBUG]: 2020-10-05 14:03:27 -  runs on\n");
  EXPECT_EQ(permissionBits(folder / "logs"), 0744u & ~0022u);

  // A line over 1 MiB is lost as a whole and reported with its length.
  const std::string before = readFile(path);
  // The text alone is exactly 1048576 bytes and would fit. The 31-byte prefix lifts the line to
  // 1048607, which shows that the limit applies to the formatted line.
  const std::string huge(1'048'576, 'x');
  ::testing::internal::CaptureStderr();
  logger.debug(huge);
  const std::size_t lineLength =
      huge.size() + std::string("[DEBUG]: 2020-10-05 14:03:27 - ").size();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to write to log, write length " +
                                                          std::to_string(lineLength) +
                                                          " exceeds maximum file size 1048576\n");
  EXPECT_EQ(readFile(path), before);

  // The global logger outlives the scratch folder, so it lets go of the output, and later tests
  // get real time again.
  logger.setOutput(nullptr);
  logger.setClock(&systemNow);
}

TEST(MainLog, LinesOfManyThreadsStayWholeAcrossRotations) {
  ScratchFolder folder;
  // A formatted line takes 62 bytes, so 66 of them (4092 bytes) fill a file and the 1000 lines
  // force many rotations within a short time.
  auto writer = std::make_shared<RotatingFileWriter>(folder / "app.log", 4096);
  Logger log;
  log.setOutput(writer);
  log.setLevel(LogLevel::debug);
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // The threads share the logger with no lock here, so keeping lines whole is up to the logger
      // and its writer.
      for (int i = 0; i < kLines; ++i) log.debugf("thread %d line %03d ------------\n", t, i);
    });
  }
  for (auto& thread : threads) thread.join();

  int total = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    const std::string content = readFile(entry.path().string());
    EXPECT_LE(content.size(), 4096u);
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
      // The pattern must match the whole line, so two lines mixed together or a torn one fail.
      EXPECT_THAT(line,
                  MatchesRegex(R"(\[DEBUG\]: [-0-9]+ [:0-9]+ - thread [0-9] line [0-9]+ -+)"));
      ++total;
    }
    EXPECT_EQ(content.back(), '\n') << "a line was split across two files";
  }
  // Catches lines that vanish, for instance when a backup made in the same millisecond replaces an
  // earlier one.
  EXPECT_EQ(total, kThreads * kLines);
}

// A umask of 022 and UTC make file modes and times independent of the machine. The mask belongs to
// the whole process, so TearDown restores it.
class DiscoverLogTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  // The listing opens a descriptor itself and counts it too. That cancels out as long as two
  // counts are compared, but the number alone is one too high.
  static std::size_t openFileCount() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
  }
  ScratchFolder folder_;
  ScopedTimeZone zone_{testing::kUtc};
  mode_t oldMask_ = 0;
};

TEST_F(DiscoverLogTest, AppendsKeyValueLinesAndClosesWithItsOwner) {
  const std::string path = folder_ / "mirl-p2p-node-discover.log";
  // Mode 0600 differs from the 0644 of a new file, so a changed mode would show.
  writeFile(path, "earlier run\n", 0600);
  const std::size_t filesBefore = openFileCount();
  {
    auto discover = makeDiscoverLogger(path);
    ASSERT_TRUE(discover.ok()) << discover.message();
    // The file is open before any line is logged, unlike the main log, which waits for its first
    // line.
    EXPECT_EQ(openFileCount(), filesBefore + 1);
    (*discover)->setClock(&fixedClock);
    (*discover)->debugf("Start discover service loop");
    (*discover)->tracef("dropped");
    (*discover)->infof("peer %s", "QmPeer");
  }
  // Leaving the block destroys the logger, and its file must close with it.
  EXPECT_EQ(openFileCount(), filesBefore);
  EXPECT_EQ(readFile(path),
            "earlier run\n"
            "time=\"2020-10-05T12:03:27Z\" level=debug msg=\"Start discover service loop\"\n"
            "time=\"2020-10-05T12:03:27Z\" level=info msg=\"peer QmPeer\"\n");
  EXPECT_EQ(permissionBits(path), 0600u) << "an existing file keeps its mode";

  const std::string fresh = folder_ / "fresh.log";
  ASSERT_TRUE(makeDiscoverLogger(fresh).ok());
  EXPECT_EQ(permissionBits(fresh), 0644u);
}

TEST_F(DiscoverLogTest, UnopenableFileIsAnErrorAndAbortsStartUp) {
  const std::string missingFolder = folder_ / "missing";
  const auto discover = makeDiscoverLogger(missingFolder + "/discover.log");
  ASSERT_FALSE(discover.ok());
  EXPECT_THAT(discover.message(), HasSubstr(missingFolder));

  // This style starts the test program again for the child, so the scratch path differs there and
  // the pattern below leaves the folder open.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logFolderPath = missingFolder;
  // The child runs the test afresh, in a scratch folder of its own.
  EXPECT_EXIT(openDiscoverLog(), ::testing::ExitedWithCode(2),
              "^open /.*/missing/mirl-p2p-node-discover.log: No such file or directory\n$");
}

}  // namespace
}  // namespace mirl
