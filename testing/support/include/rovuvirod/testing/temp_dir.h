// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <filesystem>

namespace rovuvirod::test_support {

class TempDir {
 public:
  TempDir();  // under $TMPDIR (or /tmp); a failure to create it ends the process
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace rovuvirod::test_support
