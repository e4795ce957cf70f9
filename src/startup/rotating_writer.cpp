/*
 * Appends lines to a log file and moves it aside under a time-stamped name when the next line
 * would not fit within maxBytes_. write() works under mutex_: it opens the file on first use,
 * calls rotate() if needed, then writes and adds the stored bytes to size_. openExistingOrNew(),
 * rotate() and openNew() take no lock themselves and rely on write() holding it. A negative fd_
 * means no open file, so after a failed open or rotation the next write() starts again from
 * openExistingOrNew().
 */
#include "startup/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mirl {

namespace {

constexpr mode_t kNewFolderMode = 0744;
// For a first log file only; after a rotation the new file is created with the old one's
// permission bits.
constexpr mode_t kNewFileMode = 0644;
// Backups made within the same millisecond get the next free millisecond.
constexpr int kBackupNameAttempts = 1000;

std::string systemError(std::string_view operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + std::strerror(error);
}

// "logs/a.log" gives "logs", "a.log" gives "." and "/a.log" gives "/". As "/" maps to itself, the
// recursion in makeFolders() ends there.
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view baseOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Creates path and its missing parents; an existing folder is fine.
p2p::Status makeFolders(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return p2p::makeError(systemError("mkdir", path, ENOTDIR));
  }
  const std::string parent = folderOf(path);
  if (parent != path && parent != ".") {
    if (auto status = makeFolders(parent); !status) return status;
  }
  if (::mkdir(path.c_str(), kNewFolderMode) == 0) return {};
  // Another process may have made the folder since the first check, which counts as success; errno
  // is saved because the second stat() can change it.
  const int error = errno;
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return p2p::makeError(systemError("mkdir", path, error));
}

// Leans towards true: lstat() also sees dangling links, and a check that fails for a reason other
// than absence counts as taken, so openNew() tries another name.
bool pathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string fileName, std::uint64_t maxBytes, LogClock now)
    : fileName_(std::move(fileName)), maxBytes_(maxBytes), now_(now) {}

RotatingFileWriter::~RotatingFileWriter() {
  closeFile();
}

// "logs/node.log" becomes "logs/node-<UTC time>.log". The dot is searched for in the base name
// only, so "logs.d/node" has no extension and the time goes at the end.
std::string RotatingFileWriter::backupName(std::string_view fileName, LogTime time) {
  const std::string_view base = baseOf(fileName);
  const auto dot = base.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : base.substr(dot);
  const std::string_view stem = base.substr(0, base.size() - extension.size());

  // Unlike a truncating cast, floor keeps the milliseconds part within 0 to 999 for times before
  // the epoch too.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
  const std::time_t stamp = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&stamp, &utc);
  char when[64];
  std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>((millis - seconds).count()));

  std::string name(fileName.substr(0, fileName.size() - base.size()));  // folder and its slash
  name += stem;
  name += '-';
  name += when;
  name += extension;
  return name;
}

p2p::Status RotatingFileWriter::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  const std::uint64_t lineSize = line.size();
  // Such a line would not fit even an empty file, so it is refused before any file is opened or
  // rotated.
  if (lineSize > maxBytes_) {
    char text[128];
    std::snprintf(text, sizeof text, "write length %llu exceeds maximum file size %llu",
                  static_cast<unsigned long long>(lineSize),
                  static_cast<unsigned long long>(maxBytes_));
    return p2p::makeError(text);
  }
  if (fd_ < 0) {
    if (auto status = openExistingOrNew(lineSize); !status) return status;
  }
  if (size_ + lineSize > maxBytes_) {
    if (auto status = rotate(); !status) return status;
  }

  const FileWriteOutcome outcome = writeAllToFile(fd_, line);
  // A short write still moved the file on by what it stored.
  size_ += outcome.stored;
  if (outcome.error != 0) return p2p::makeError(systemError("write", fileName_, outcome.error));
  return {};
}

p2p::Status RotatingFileWriter::openExistingOrNew(std::uint64_t lineSize) {
  struct stat info {};
  if (::stat(fileName_.c_str(), &info) != 0) {
    if (errno == ENOENT) return openNew();
    return p2p::makeError("error getting log file info: " + systemError("stat", fileName_, errno));
  }
  const auto existingSize = static_cast<std::uint64_t>(info.st_size);
  // Reaching the limit exactly already rotates here: with a limit of 100, 90 stored bytes and a
  // 10-byte line start a new file, while write() lets the same line into a file that is already
  // open.
  if (existingSize + lineSize >= maxBytes_) return rotate();

  const int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be opened for appending is not fatal: openNew() renames it aside and starts
  // a fresh one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = existingSize;
  return {};
}

p2p::Status RotatingFileWriter::rotate() {
  closeFile();
  return openNew();
}

p2p::Status RotatingFileWriter::openNew() {
  if (auto status = makeFolders(folderOf(fileName_)); !status) {
    return p2p::makeError("can't make directories for new logfile: " + status.message());
  }

  mode_t mode = kNewFileMode;
  struct stat info {};
  if (::stat(fileName_.c_str(), &info) == 0) {
    mode = info.st_mode & 0777;
    const auto now = now_();
    std::string backup;
    for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
      backup = backupName(fileName_, now + std::chrono::milliseconds(attempt));
      if (!pathExists(backup)) break;
    }
    if (::rename(fileName_.c_str(), backup.c_str()) != 0) {
      return p2p::makeError("can't rename log file: " +
                            systemError("rename", fileName_ + " " + backup, errno));
    }
  }

  const int fd = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return p2p::makeError("can't open new logfile: " + systemError("open", fileName_, errno));
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

void RotatingFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace mirl
