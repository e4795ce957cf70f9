/*
 * Loads the node's private key from disk or creates it on the first start. getPrivateKey() builds
 * the path and calls loadOrCreateNodeKey(), which looks for a file and either reads and unmarshals
 * its record or goes through createKeyFile(). Failures travel up as results, and only
 * getPrivateKey() turns them into an abort.
 */
#include "startup/node_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "startup/abort.hpp"
#include "startup/globals.hpp"
#include "startup/paths.hpp"

namespace mirl {

namespace {

p2p::Error systemError(const char* operation, const std::string& path, int error) {
  return p2p::makeError(std::string(operation) + " " + path + ": " + std::strerror(error));
}

p2p::Result<p2p::Bytes> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  p2p::Bytes content;
  std::uint8_t buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close() may change errno, so the read error is saved first.
      int error = errno;
      ::close(fd);
      return systemError("read", path, error);
    }
    if (got == 0) break;
    content.insert(content.end(), buffer, buffer + got);
    // Checked after each chunk, so memory stays within the limit plus one buffer. A file of
    // exactly 65536 bytes passes; one more byte is refused.
    if (content.size() > kMaxNodeKeyFileBytes) {
      ::close(fd);
      return p2p::makeError("read " + path + ": larger than " +
                            std::to_string(kMaxNodeKeyFileBytes) + " bytes, not a key record");
    }
  }
  ::close(fd);
  return content;
}

p2p::Status writeAll(int fd, p2p::ByteView data, const std::string& path) {
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t put = ::write(fd, data.data() + written, data.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return systemError("write", path, errno);
    written += static_cast<std::size_t>(put);
  }
  if (::fsync(fd) != 0) return systemError("sync", path, errno);
  return {};
}

p2p::Result<p2p::PrivateKey> createKeyFile(const std::string& path) {
  // Key and record are complete before the file is opened, so a failure here leaves nothing on
  // disk.
  auto key = p2p::PrivateKey::generateEd25519();
  if (!key) return key.error();
  auto record = key->marshal();
  if (!record) return record.error();
  // O_EXCL: a file that appeared since the status check belongs to someone
  // else and must not be overwritten (nor removed on failure).
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Another creator got in after the status check: its key is returned and the one generated here
  // is dropped, so both use one identity.
  if (fd < 0 && errno == EEXIST) {
    auto existing = readKeyFile(path);
    if (!existing) return existing.error();
    return p2p::PrivateKey::unmarshal(*existing);
  }
  if (fd < 0) return systemError("open", path, errno);
  auto written = writeAll(fd, *record, path);
  // close() runs whether or not the write succeeded, but its error is recorded only when there is
  // no earlier one.
  if (::close(fd) != 0 && written) written = systemError("close", path, errno);
  if (!written) {
    ::unlink(path.c_str());
    return written.error();
  }
  return key;
}

}  // namespace

std::string getNodeKeyFilePath() {
  return joinPath(nodeKeyFolderPath, kNodeKeyFileName);
}

p2p::Result<p2p::PrivateKey> loadOrCreateNodeKey(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) return createKeyFile(path);
  // Every other case, including a status that could not be read, is a read.
  auto content = readKeyFile(path);
  if (!content) return content.error();
  return p2p::PrivateKey::unmarshal(*content);
}

p2p::PrivateKey getPrivateKey() {
  auto key = loadOrCreateNodeKey(getNodeKeyFilePath());
  // The dereference below relies on abortStartup() not returning.
  if (!key) abortStartup(key.message());
  return std::move(*key);
}

}  // namespace mirl
