// A throwaway folder tree standing in for /proc and /sys in probe tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::connector::test {

class FixtureTree {
 public:
  // A fresh folder: a tree left behind by an earlier process that had the
  // same pid must not leak into this test.
  const std::filesystem::path& root() const { return dir_.path(); }

  // Writes `content` to root/relative, creating folders.
  void put(const std::string& relative, const std::string& content) const {
    auto p = root() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // Makes root/relative a symbolic link to `target` (taken as it is).
  void link(const std::string& relative, const std::string& target) const {
    auto p = root() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  test_support::TempDir dir_;
};

}  // namespace rovuvirod::connector::test
