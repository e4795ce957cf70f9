// Console input: the line reader and the command prefixes never crash; lines
// stay within the limit and hold no line feed; trimming is stable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/console_command.hpp"
#include "service/console_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("console", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  mirl::ConsoleReader reader(fd);
  std::size_t consumed = 0;
  while (auto line = reader.next()) {
    if (line->size() > mirl::kMaxConsoleLineBytes) std::abort();
    if (line->find('\n') != std::string::npos) std::abort();
    consumed += line->size();
    if (consumed > size) std::abort();
    const auto command = mirl::parseConsoleLine(*line);
    if (mirl::trimUnicodeSpace(command.argument).size() != command.argument.size() &&
        command.kind != mirl::ConsoleCommand::Kind::chat) {
      std::abort();
    }
    if (line->find(command.argument) == std::string::npos) std::abort();
  }
  ::close(fd);
  return 0;
}
