/*
 * Drives RotatingFileWriter against real files to pin when the log becomes a backup, which names
 * and modes result, and how errors are survived. The writer opens its file at the first write and
 * then counts bytes to decide on rotation; the limit is stricter at that opening than on later
 * writes. A fixed clock makes backup names predictable. The case of a partly stored line needs a
 * child process, because it lowers a limit of the whole process.
 */
#include "startup/rotating_writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "startup/logging/log_test_support.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using testing::fixedClock;
using testing::permissionBits;
using testing::readFile;
using testing::sampleTime;
using testing::ScopedTimeZone;
using testing::ScratchFolder;
using testing::writeFile;

constexpr std::uint64_t kLimit = 1'048'576;
// sampleTime() in UTC, whatever the local zone says.
constexpr const char* kBackupStamp = "2020-10-05T12-03-27.415";

// With a umask of 022, modes 0644 and 0744 lose no bits, so the tests can compare exact values.
class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  std::string logPath() const { return folder_ / "app.log"; }
  std::string backupPath(const char* stamp = kBackupStamp) const {
    return folder_ / (std::string("app-") + stamp + ".log");
  }
  std::size_t filesInFolder() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_.path()), {}));
  }

  ScratchFolder folder_;
  // Local time is 14:03:27 here, so a backup named by local time would not match the 12-03-27
  // stamp.
  ScopedTimeZone zone_{testing::kTwoHoursEast};
  mode_t oldMask_ = 0;
};

TEST_F(RotatingWriterTest, ExistingFileNearTheLimitAtStart) {
  // The file is 6 bytes short: a line that fills it up exactly already rotates.
  struct Case {
    std::size_t lineSize;
    bool rotates;
  };
  // At opening, reaching the limit is enough to rotate: 1048570 + 5 = 1048575 is appended, while
  // 1048570 + 6 = 1048576 rotates.
  for (const Case c : {Case{5, false}, Case{6, true}, Case{7, true}}) {
    SCOPED_TRACE(c.lineSize);
    const std::string old(kLimit - 6, 'o');
    writeFile(logPath(), old, 0640);
    const std::string line(c.lineSize, 'n');
    {
      // Each case needs a new writer, because the stricter rule applies only when an existing file
      // is opened.
      RotatingFileWriter writer(logPath(), kLimit, &fixedClock);
      ASSERT_TRUE(writer.write(line).ok());
    }
    if (c.rotates) {
      EXPECT_EQ(readFile(backupPath()), old);
      EXPECT_EQ(permissionBits(backupPath()), 0640u);
      EXPECT_EQ(readFile(logPath()), line);
      EXPECT_EQ(permissionBits(logPath()), 0640u) << "the new file keeps the old mode";
      // The clock stands still, so the next case needs the same stamp; if it were taken, the
      // backup would move on to .416.
      fs::remove(backupPath());
    } else {
      EXPECT_EQ(readFile(logPath()), old + line);
      EXPECT_EQ(filesInFolder(), 1u);
    }
  }
}

TEST_F(RotatingWriterTest, FileAtExactlyTheLimitRotatesOnlyOnTheNextLine) {
  RotatingFileWriter writer(logPath(), kLimit, &fixedClock);
  const std::string half(kLimit / 2, 'h');
  ASSERT_TRUE(writer.write(half).ok());
  // On an open file only passing the limit rotates: 524288 + 524288 equals it and stays, and one
  // byte more starts a new file.
  ASSERT_TRUE(writer.write(half).ok());
  EXPECT_EQ(fs::file_size(logPath()), kLimit);
  EXPECT_EQ(filesInFolder(), 1u);

  ASSERT_TRUE(writer.write("x").ok());
  EXPECT_EQ(fs::file_size(backupPath()), kLimit);
  EXPECT_EQ(readFile(logPath()), "x");
  EXPECT_EQ(permissionBits(logPath()), 0644u);
}

TEST_F(RotatingWriterTest, LineLongerThanTheLimitIsRefused) {
  RotatingFileWriter writer(logPath(), kLimit, &fixedClock);
  const auto status = writer.write(std::string(kLimit + 1, 'x'));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "write length 1048577 exceeds maximum file size 1048576");
  // The length is checked before the file is opened, so a refused line leaves nothing behind.
  EXPECT_FALSE(fs::exists(logPath()));

  // A line of exactly the limit fits a fresh file.
  ASSERT_TRUE(writer.write(std::string(kLimit, 'y')).ok());
  EXPECT_EQ(fs::file_size(logPath()), kLimit);
}

TEST_F(RotatingWriterTest, RemovedFolderIsMadeAgainAtTheNextRotation) {
  const std::string logFolder = folder_ / "logs/deeper";
  const std::string path = logFolder + "/app.log";
  RotatingFileWriter writer(path, kLimit, &fixedClock);
  ASSERT_TRUE(writer.write("first\n").ok());
  EXPECT_EQ(permissionBits(folder_ / "logs"), 0744u);
  EXPECT_EQ(permissionBits(logFolder), 0744u);

  // Removing an open file takes away its name only; the writer's descriptor stays usable until it
  // is closed.
  fs::remove_all(folder_ / "logs");
  // Still the open, removed file: nothing appears on disk.
  ASSERT_TRUE(writer.write(std::string(kLimit - 100, 'a')).ok());
  EXPECT_FALSE(fs::exists(folder_ / "logs"));

  // The count stands at 6 + 1048476 = 1048482, and 200 more pass the limit. Rotation finds no file
  // to rename and has to build both folders again.
  ASSERT_TRUE(writer.write(std::string(200, 'b')).ok());
  EXPECT_EQ(permissionBits(folder_ / "logs"), 0744u);
  EXPECT_EQ(permissionBits(logFolder), 0744u);
  EXPECT_EQ(readFile(path), std::string(200, 'b'));
}

TEST_F(RotatingWriterTest, BackupNamesAreUtcWithMillisecondsAndNeverReplaced) {
  writeFile(logPath(), "one\n");
  RotatingFileWriter writer(logPath(), 8, &fixedClock);
  ASSERT_TRUE(writer.write("two\n").ok());    // 4 + 4 reaches the limit at open: rotate
  ASSERT_TRUE(writer.write("three\n").ok());  // same millisecond: next free stamp
  EXPECT_EQ(readFile(backupPath()), "one\n");
  // The second rotation comes from 4 + 6 = 10 passing the limit of 8. With .415 taken, the stamp
  // moves on by one millisecond instead of overwriting the first backup.
  EXPECT_EQ(readFile(backupPath("2020-10-05T12-03-27.416")), "two\n");
  EXPECT_EQ(readFile(logPath()), "three\n");

  struct Case {
    std::string file;
    std::string backup;
  };
  // The stamp goes in front of the last extension of the file name, so a.b.log keeps a.b together.
  // A dot in a folder name, as in logs.d/node, does not count as an extension.
  const Case cases[] = {
      {"logs/mirl-p2p-node.log", "logs/mirl-p2p-node-2020-10-05T12-03-27.415.log"},
      {"/var/log/node", "/var/log/node-2020-10-05T12-03-27.415"},
      {"logs.d/node", "logs.d/node-2020-10-05T12-03-27.415"},
      {"a.b.log", "a.b-2020-10-05T12-03-27.415.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RotatingFileWriter::backupName(c.file, sampleTime()), c.backup);
  }
}

TEST_F(RotatingWriterTest, FailedOpenIsTriedAgainOnTheNextLine) {
  struct Case {
    std::string path;
    std::string errorStart;
  };
  const std::string blocker = folder_ / "blocker";
  // The two paths fail at different steps. Below a plain file the lookup itself fails with an
  // error other than "not found"; under /proc the folder is merely absent, and making it is what
  // fails.
  const Case cases[] = {
      {blocker + "/app.log", "error getting log file info: "},
      {"/proc/mirl-no-such-folder/app.log", "can't make directories for new logfile: "},
  };
  for (const auto& c : cases) {
    writeFile(blocker, "a file where the log folder should be");
    RotatingFileWriter writer(c.path, kLimit, &fixedClock);
    const auto status = writer.write("lost\n");
    ASSERT_FALSE(status.ok()) << c.path;
    // Searching backwards from position 0 tests for a prefix, which leaves the system's own error
    // text after it open.
    EXPECT_EQ(status.message().rfind(c.errorStart, 0), 0u) << status.message();
  }

  // One writer takes both lines, so the first failure must leave it able to open later. Once the
  // blocker is gone, a folder is made under the same name, and the lost line is not written after
  // the fact.
  RotatingFileWriter writer(blocker + "/app.log", kLimit, &fixedClock);
  ASSERT_FALSE(writer.write("lost\n").ok());
  fs::remove(blocker);
  ASSERT_TRUE(writer.write("kept\n").ok());
  EXPECT_EQ(readFile(blocker + "/app.log"), "kept\n");
}

// A write that stores only part of its line moves the count on by what was
// stored. Run in a child: the file-size limit that cuts the write is per process.
int shortWriteScenario(const std::string& path) {
  // By default this signal ends the process when a file outgrows the limit; ignored, the write
  // returns an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  // The hard limit drops to 100 as well, and an unprivileged process cannot raise it again.
  const rlimit fileSizeLimit{100, 100};
  // Each step that goes wrong returns its own code, 10 to 17, so the exit status tells which one
  // it was.
  if (::setrlimit(RLIMIT_FSIZE, &fileSizeLimit) != 0) return 10;
  RotatingFileWriter writer(path, 130, &fixedClock);
  if (!writer.write(std::string(80, 'a')).ok()) return 11;
  // 80 + 40 = 120 is within 130, so the line goes to the same file, where the system stores bytes
  // up to 100 and the writer must report failure.
  if (writer.write(std::string(40, 'b')).ok()) return 12;  // only 20 fit
  if (fs::file_size(path) != 100) return 13;
  // 100 + 30 stays within 130: no rotation (a count of 120 would rotate).
  const auto status = writer.write(std::string(30, 'c'));
  if (fs::exists(fs::path(path).parent_path() / "app-2020-10-05T12-03-27.415.log")) return 14;
  if (status.ok()) return 15;  // the size limit still refuses it
  // 100 + 31 overflows: rotation starts an empty file that takes the line
  // (a count of 80 would not rotate and hit the size limit again).
  if (!writer.write(std::string(31, 'd')).ok()) return 16;
  return fs::file_size(path) == 31 ? 0 : 17;
}

TEST_F(RotatingWriterTest, ShortWriteCountsWhatWasStored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = logPath();
  // std::exit turns the scenario's result into the child's exit status, where 0 means every step
  // held.
  EXPECT_EXIT(std::exit(shortWriteScenario(path)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mirl
