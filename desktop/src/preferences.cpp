#include "preferences.h"

#include <fmt/format.h>

#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::preferences {

namespace {
std::string_view trim(std::string_view t) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = t.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return t.substr(first, t.find_last_not_of(kSpace) - first + 1);
}
}  // namespace

std::optional<std::string> read(const std::filesystem::path& dir, std::string_view key) {
  auto text = platform::file::read_file(dir / key, 4096);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

std::optional<bool> read_switch(const std::filesystem::path& dir, std::string_view key) {
  auto text = read(dir, key);
  if (!text) return std::nullopt;
  return *text == "1";
}

common::Status write(const std::filesystem::path& dir, std::string_view key, bool on) {
  namespace file = platform::file;
  ROVU_TRY(file::create_dirs(dir, file::FileAccess::shared));
  // Through a temporary sibling: a reader never sees half a file.
  return file::write_file_atomic(dir / key, on ? "1" : "0", file::FileAccess::shared);
}

void save(const std::filesystem::path& dir, std::string_view key, bool on) {
  if (auto saved = write(dir, key, on); !saved)
    ROVU_LOG_WARN(kLogTarget, fmt::format("[prefs] save {}: {}", key, saved.error().message));
}

bool update_automatically(const std::filesystem::path& dir) {
  return read(dir, "update-automatically") != "0";
}

}  // namespace rovuvirod::desktop::preferences
