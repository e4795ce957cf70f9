#include "service/temp_cert_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "startup/log_output.hpp"

namespace mirl {

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

p2p::Result<std::unique_ptr<TempCertFile>> TempCertFile::create(std::string_view content) {
  std::string pattern = temporaryFolder() + "/mirl-cert-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600: an existing file or
  // symbolic link of that name is never opened.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return p2p::makeError(std::string("cannot create a temporary file: ") + std::strerror(errno));
  std::unique_ptr<TempCertFile> file(new TempCertFile(std::string(name.data())));
  ::fchmod(fd, 0600);  // already so, whatever the umask; keep it explicit
  const FileWriteOutcome written = writeAllToFile(fd, content);
  const bool closed = ::close(fd) == 0;
  if (written.stored != content.size() || !closed) {
    return p2p::makeError("cannot write the temporary file " + file->path());  // file removes it
  }
  return file;
}

TempCertFile::~TempCertFile() {
  ::unlink(path_.c_str());
}

}  // namespace mirl
