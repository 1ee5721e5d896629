// The controller's output file "controller.log" in the application's log
// folder: one line per output line, rotated to controller.log.1 ... .5 before
// a line would make it reach 10 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::controller_manager {

inline constexpr std::string_view kControllerLogName = "controller.log";
inline constexpr uint64_t kControllerLogLimit = 10u << 20;
inline constexpr int kRotatedLogs = 5;

// An open file for appending and the length it had; "open {}: {}".
struct AppendFile {
  platform::file::File file;
  std::optional<uint64_t> length;  // none when it could not be read
};
common::Result<AppendFile> open_for_append(const std::filesystem::path& path);

class ControllerLog {
 public:
  // Creates the folder ("create {}: {}") and opens the file in it.
  static common::Result<ControllerLog> open(const std::filesystem::path& folder);

  // Writes the line without its trailing white space and a line feed,
  // rotating first when the file is not empty and the line would make it
  // reach the limit. A failed write loses that line only.
  void write_line(std::string_view line);

  uint64_t count() const { return count_; }

 private:
  void rotate();
  std::filesystem::path path_;
  platform::file::File file_;
  uint64_t count_ = 0;   // bytes written through this file, from its length at opening
  uint64_t offset_ = 0;  // where the next line goes
};

}  // namespace rovuvirod::desktop::controller_manager
