// For whole-program tests: with ROVUVIROD_TEST_HOOK naming a socket path,
// the program listens there (owner only, and only for its own user) for one
// request a connection, each a line:
//   "windows"                 -> the labels of its windows, one a line
//   "eval <label> <script>"   -> runs the script (one line) in that window's
//                                page, as the page's own code; "ok" or
//                                "error <message>"
// so that a test can press the page's buttons and call the page's commands
// through the real web view. Without the variable nothing listens.
#pragma once

#include <filesystem>
#include <memory>
#include <thread>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::lib {

inline constexpr char kTestHookVariable[] = "ROVUVIROD_TEST_HOOK";

// Listens until destroyed. The shell must outlive it.
class TestHook {
 public:
  static common::Result<std::unique_ptr<TestHook>> start(platform::shell::Shell& shell,
                                                         const std::filesystem::path& socket);
  ~TestHook();
  TestHook(const TestHook&) = delete;
  TestHook& operator=(const TestHook&) = delete;

 private:
  TestHook(platform::shell::Shell& shell, int fd, std::filesystem::path path);
  void serve();
  platform::shell::Shell& shell_;
  int fd_;
  std::filesystem::path path_;
  std::thread thread_;
};

}  // namespace rovuvirod::desktop::lib
