// Temporary folders for tests: a fresh folder under the system's temporary
// directory, removed with everything in it when the owner goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace mirl::testing {

// A new, empty folder named <stem>-XXXXXX; empty path when it cannot be made.
// Not removed by itself (see TempFolder).
inline std::filesystem::path makeTempDir(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

class TempFolder {
 public:
  explicit TempFolder(const std::string& stem = "mirl-test") : path_(makeTempDir(stem).string()) {}
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::filesystem::path dir() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `name` with `content`; `executable` makes it mode 0755.
  std::string write(const std::string& name, const std::string& content,
                    bool executable = false) const {
    const std::string file = *this / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(
        file, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    return file;
  }

 private:
  std::string path_;
};

}  // namespace mirl::testing
