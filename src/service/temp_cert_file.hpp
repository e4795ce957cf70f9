// The temporary certificate file of one app-node test: created exclusively
// under a fresh name in the temporary folder, mode 0600, removed when the
// owner ends.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "p2p/common/result.hpp"

namespace mirl {

class TempCertFile {
 public:
  // Creates the file holding `content`; on any failure nothing is left behind.
  static p2p::Result<std::unique_ptr<TempCertFile>> create(std::string_view content);
  ~TempCertFile();  // removes the file; a failure to remove is ignored
  TempCertFile(const TempCertFile&) = delete;
  TempCertFile& operator=(const TempCertFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit TempCertFile(std::string path) : path_(std::move(path)) {}
  const std::string path_;
};

// $TMPDIR when set, else /tmp.
std::string temporaryFolder();

}  // namespace mirl
