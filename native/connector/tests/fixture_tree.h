// A throwaway folder tree standing in for /proc and /sys in probe tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace rovuvirod::connector::test {

class FixtureTree {
 public:
  FixtureTree() {
    static std::atomic<int> serial{0};
    root_ = std::filesystem::temp_directory_path() /
            ("connector_tree_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(root_);
  }
  ~FixtureTree() { std::filesystem::remove_all(root_); }
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes `content` to root/relative, creating folders.
  void put(const std::string& relative, const std::string& content) const {
    auto p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  // Makes root/relative a symbolic link to `target` (taken as it is).
  void link(const std::string& relative, const std::string& target) const {
    auto p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace rovuvirod::connector::test
