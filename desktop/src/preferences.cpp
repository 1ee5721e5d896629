#include "preferences.h"

#include <fmt/format.h>

#include <filesystem>

#include "app.h"
#include "rovuvirod/common/log.h"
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

std::optional<std::string> read(const App& app, std::string_view key) {
  auto text = platform::file::read_file(app.folders.config / key, 4096);
  if (!text) return std::nullopt;
  return std::string(trim(*text));
}

void save(const App& app, std::string_view key, bool on) {
  std::error_code ec;
  std::filesystem::create_directories(app.folders.config, ec);
  // Written through a temporary sibling: a reader never sees half a file.
  if (auto saved = platform::file::write_file_atomic(app.folders.config / key, on ? "1" : "0"); !saved)
    ROVU_LOG_WARN(kLogTarget, fmt::format("[prefs] save {}: {}", key, saved.error().message));
}

bool update_automatically(const App& app) {
  return read(app, "update-automatically") != "0";
}

}  // namespace rovuvirod::desktop::preferences
