#include "session/login_entry.h"

#include <fmt/format.h>

#include "preferences.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::login_entry {
namespace {

namespace file = platform::file;
namespace reg = platform::registry;
using common::ErrorKind;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::login_entry";
constexpr std::string_view kAutostartFile = "rovuvirod.desktop";

std::mutex& entry_lock() {
  static std::mutex m;
  return m;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

reg::Value approved_bytes() {
  reg::Value v;
  v.type = reg::Value::Type::binary;
  v.data = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  return v;
}

common::Status write_autostart(const Context& c, std::string_view executable, std::string_view arguments) {
  ROVU_TRY(file::create_dirs(c.autostart_dir, file::FileAccess::shared));
  const std::string text =
      fmt::format("[Desktop Entry]\nType=Application\nName={}\nExec={}\nX-GNOME-Autostart-enabled=true\n",
                  c.value_name, desktop_exec(executable, arguments));
  return file::write_file_atomic(c.autostart_dir / kAutostartFile, text, file::FileAccess::shared);
}

}  // namespace

std::string command_line(std::string_view executable, std::string_view arguments) {
  return fmt::format("\"{}\" {}", executable, arguments);
}

std::string desktop_exec(std::string_view executable, std::string_view arguments) {
  // Desktop Entry quoting: within double quotes, \ " ` $ are escaped with a
  // backslash; % is doubled everywhere, as field codes start with it.
  std::string out = "\"";
  for (char ch : executable) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') out += '\\';
    if (ch == '%') out += '%';
    out += ch;
  }
  out += '"';
  if (!arguments.empty()) out += fmt::format(" {}", arguments);
  return out;
}

std::optional<RunEntry> read_run_entry(const Context& c) {
  auto run = c.registry->get(reg::Hive::current_user, kRunKey, c.value_name);
  if (!run || run->type != reg::Value::Type::sz) return std::nullopt;
  RunEntry entry{run->as_text(), true};
  if (auto approved = c.registry->get(reg::Hive::current_user, kApprovedKey, c.value_name);
      approved && !approved->data.empty())
    entry.enabled = (approved->data[0] & 1) == 0;
  return entry;
}

std::optional<bool> read_pref(const Context& c, std::string_view name) {
  return preferences::read_switch(c.config_dir, name);
}

void save_pref(const Context& c, std::string_view name, bool on) {
  if (c.config_dir.empty()) return;
  if (auto saved = preferences::write(c.config_dir, name, on); !saved)
    ROVU_LOG_WARN(kTarget, fmt::format("[login-entry] save {}: {}", name, saved.error().message));
}

bool start_at_login_enabled(const Context& c, const std::optional<RunEntry>& entry) {
  if (auto stored = read_pref(c, kStartAtLogin)) return *stored;
  bool on = false;
  if (entry) {
    on = true;
    std::string_view rest = entry->command;
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(" \t\r\n");
      if (rest.substr(0, end) == "--background") on = false;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
  }
  save_pref(c, kStartAtLogin, on);
  return on;
}

common::Status write_run_entry(const Context& c, bool force) {
  const auto entry = read_run_entry(c);
  const bool start = start_at_login_enabled(c, entry);
  const bool stay = read_pref(c, kStayAvailable).value_or(false);
  auto exe = c.executable();
  if (!exe) return common::fail(exe.error().kind, fmt::format("current executable: {}", exe.error().message));
  if (start || stay) {
    const std::string_view arguments = start ? "" : "--background";
    const std::string expected = command_line(*exe, arguments);
    if (!force && entry && trim(entry->command) == trim(expected)) return {};
    auto failed = [](const common::Error& e) {
      return common::fail(e.kind, fmt::format("write login entry: {}", e.message));
    };
    if (auto set =
            c.registry->set(reg::Hive::current_user, kRunKey, c.value_name, reg::Value::text(expected), true);
        !set)
      return failed(set.error());
    if (c.registry->key_exists(reg::Hive::current_user, kApprovedKey))
      if (auto set =
              c.registry->set(reg::Hive::current_user, kApprovedKey, c.value_name, approved_bytes(), false);
          !set)
        return failed(set.error());
    if (auto mirrored = write_autostart(c, *exe, arguments); !mirrored) return failed(mirrored.error());
    return {};
  }
  if (!entry) return {};
  auto removed = c.registry->remove(reg::Hive::local_machine, kRunKey, c.value_name);
  if (!removed && removed.error().kind != ErrorKind::not_found &&
      removed.error().kind != ErrorKind::permission_denied)
    return common::fail(removed.error().kind, fmt::format("remove login entry: {}", removed.error().message));
  removed = c.registry->remove(reg::Hive::current_user, kRunKey, c.value_name);
  if (!removed && removed.error().kind != ErrorKind::not_found)
    return common::fail(removed.error().kind, fmt::format("remove login entry: {}", removed.error().message));
  if (auto gone = file::remove_file(c.autostart_dir / kAutostartFile); !gone && gone.error().code != ENOENT)
    return common::fail(gone.error().kind(), fmt::format("remove login entry: {}", gone.error().text()));
  return {};
}

void set_stay_available(const Context& c, bool on) {
  std::lock_guard lock(entry_lock());
  if (read_pref(c, kStayAvailable) == on) return;
  save_pref(c, kStayAvailable, on);
  ROVU_LOG_INFO(kTarget, fmt::format("[login-entry] staying available: {}", on));
  if (auto written = write_run_entry(c, false); !written)
    ROVU_LOG_WARN(kTarget, fmt::format("[login-entry] {}", written.error().message));
}

common::Status set_start_at_login(const Context& c, bool on) {
  std::lock_guard lock(entry_lock());
  save_pref(c, kStartAtLogin, on);
  return write_run_entry(c, on);
}

}  // namespace rovuvirod::desktop::login_entry
