/*
 * Tests for spare descriptors by holding up to the requested number open at once, since opening
 * and closing them in turn would need only one.
 */
#include "p2p/host/descriptor_headroom.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace p2p {

Status checkDescriptorsFree(std::size_t count) {
  std::vector<int> opened;
  opened.reserve(count);
  int failure = 0;
  while (opened.size() < count) {
    const int fd = opened.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                                  : ::fcntl(opened.front(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      // Saved now, because the close() calls below may overwrite errno.
      failure = errno;
      break;
    }
    opened.push_back(fd);
  }
  for (int fd : opened) ::close(fd);
  if (failure != 0) return makeError(ErrorKind::kLimit, std::strerror(failure));
  return {};
}

}  // namespace p2p
