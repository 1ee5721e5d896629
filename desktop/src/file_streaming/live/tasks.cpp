// The page's tasks on the share: an item revealed or opened, a location's
// folder opened, and every downloaded byte freed. They run on the blocking
// pool; none holds an engine lock while a program starts.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/log.h"

// Carries out requests on shared items by starting desktop programs, and frees local bytes through
// the platform. Paths are worked out from the engines first and then given to an Opener, whose
// callbacks from system_opener run dbus-send or xdg-open and wait for them to end. Opening an item
// first tries to bring its placeholder up to date, then resolves the path and opens whatever is
// there. Eviction walks the served engines' placed files, clears the transfer state of those it
// freed, and reports their ids.
extern char** environ;

namespace rovuvirod::desktop::file_streaming::live {

namespace {

// The desktop library's own target: the shell step is not file streaming's.
constexpr std::string_view kOpenLog = "rovuvirod_desktop_lib";

// A started program's exit status, or the system's text for why it did not start.
common::Result<int> run_program(const fs::path& tools_dir, const std::vector<std::string>& args) {
  // raw holds pointers into these strings, so argv must not change once raw is filled. args needs
  // at least the program name, since raw[0] is what gets started.
  std::vector<std::string> argv = args;
  if (!tools_dir.empty()) argv[0] = (tools_dir / argv[0]).string();
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, hence e. A bare name is
  // searched on PATH, while the joined tools_dir path contains a slash and is used as it stands.
  if (int e = ::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ); e != 0)
    return common::fail(common::kind_from_errno(e), std::strerror(e));
  int status = 0;
  // Blocks until the child ends, which also reaps it. A signal arriving during the wait gives
  // EINTR and is no failure, so the wait starts again.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return common::fail(common::kind_from_errno(errno), std::strerror(errno));
  // Follows the shell's convention: an exit with 3 gives 3, and a child killed by signal 9 gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file URL for the file manager: every byte but unreserved ones and "/"
// percent-encoded, so no "," splits the D-Bus array argument.
std::string file_url(const fs::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Folds two kinds of failure into one: a program that did not start keeps its own error, and one
// that ended with a non-zero status becomes unavailable, as in "xdg-open ended with status 3".
common::Result<void> started(const common::Result<int>& run, std::string_view tool) {
  if (!run) return std::unexpected(run.error());
  if (*run != 0)
    return common::fail(common::ErrorKind::unavailable, fmt::format("{} ended with status {}", tool, *run));
  return {};
}

}  // namespace

std::string_view to_text(OpenOutcome outcome) {
  switch (outcome) {
    case OpenOutcome::opened:
      return "opened";
    case OpenOutcome::application_not_installed:
      return "application_not_installed";
    case OpenOutcome::failed:
      return "failed";
    case OpenOutcome::revealed:
      return "revealed";
    case OpenOutcome::not_listed:
      return "not_listed";
  }
  return "failed";
}

std::optional<std::string> take_notice(LiveRoots& roots) {
  std::vector<std::shared_ptr<LiveEngine>> engines;
  {
    // Copies the shared pointers so the engines stay alive after roots.mu is released; notices_mu
    // is then taken without holding the roots lock.
    std::lock_guard lock(roots.mu);
    for (auto& [name, root] : roots.roots) engines.push_back(root->engine);
  }
  std::string text;
  for (auto& engine : engines) {
    std::lock_guard lock(engine->notices_mu);
    // Notices "a" and "b" come back as "a; b". They are cleared under the same lock, so each is
    // handed out once and none added in between is lost.
    for (auto& notice : engine->notices) text += (text.empty() ? "" : "; ") + notice;
    engine->notices.clear();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::string_view to_text(EvictOutcome outcome) {
  switch (outcome) {
    case EvictOutcome::cleared:
      return "cleared";
    case EvictOutcome::partial:
      return "partial";
    case EvictOutcome::failed:
      return "failed";
  }
  return "failed";
}

Opener system_opener(fs::path tools_dir) {
  Opener o;
  // --print-reply makes dbus-send wait for the answer, so an error reply or a timeout after 5000
  // ms shows as a non-zero status and leads to the fallback. tools_dir is captured by value, so
  // the callbacks can outlive system_opener's argument.
  o.reveal = [tools_dir](const fs::path& path) -> common::Result<void> {
    // The file managers' common interface selects the item in its folder.
    auto asked = started(
        run_program(tools_dir, {"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                "--dest=org.freedesktop.FileManager1", "--type=method_call",
                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                "array:string:" + file_url(path), "string:"}),
        "dbus-send");
    if (asked) return {};
    // No file manager answers: its folder, without the selection.
    return started(run_program(tools_dir, {"xdg-open", path.parent_path().string()}), "xdg-open");
  };
  o.open_folder = [tools_dir](const fs::path& path) {
    return started(run_program(tools_dir, {"xdg-open", path.string()}), "xdg-open");
  };
  o.open_file = [tools_dir](const fs::path& path) -> OpenOutcome {
    auto run = run_program(tools_dir, {"xdg-open", path.string()});
    if (run && *run == 0) return OpenOutcome::opened;
    std::string error = run ? fmt::format("status {}", *run) : run.error().message;
    ROVU_LOG_WARN(kOpenLog,
                  fmt::format("[open] {}: the shell refused `open` (error {})", path.string(), error));
    // xdg-open's 3: no program handles the file.
    return run && *run == 3 ? OpenOutcome::application_not_installed : OpenOutcome::failed;
  };
  return o;
}

// --- Open and reveal ------------------------------------------------------------------------

std::optional<fs::path> item_path(LiveRoots& roots, std::string_view id) {
  for (auto& engine : served_engines(roots))
    if (auto path = placement_path(*engine, id)) return path;
  return std::nullopt;
}

// An empty string means success; other returns are text to show. The opener's own error goes to
// the log only.
std::string reveal_item(LiveRoots& roots, std::string id, const Opener& opener) {
  if (served_engines(roots).empty()) return std::string(kShareNotRunning);
  auto path = item_path(roots, id);
  if (!path) return "That item isn't in the share";
  if (auto shown = opener.reveal(*path); !shown) {
    ROVU_LOG_WARN(kOpenLog, fmt::format("[open] file manager {}: {}", path->string(), shown.error().message));
    return "The file manager couldn't show the item";
  }
  return {};
}

std::string open_root_folder(LiveRoots& roots, std::string root_name, const Opener& opener) {
  fs::path folder;
  {
    std::lock_guard lock(roots.mu);
    auto it = roots.roots.find(root_name);
    if (it == roots.roots.end()) return std::string(kShareNotRunning);
    // The path is copied under the lock so that the folder opens without it.
    folder = it->second->engine->root_path;
  }
  if (auto opened = opener.open_folder(folder); !opened) return opened.error().message;
  return {};
}

OpenOutcome open_or_reveal(const fs::path& path, bool reveal, const Opener& opener) {
  if (reveal) {
    if (auto shown = opener.reveal(path); !shown) {
      ROVU_LOG_WARN(kOpenLog,
                    fmt::format("[open] file manager {}: {}", path.string(), shown.error().message));
      return OpenOutcome::failed;
    }
    return OpenOutcome::revealed;
  }
  // Names such as "README", "notes." and ".profile" end here without starting a program: the
  // standard library sees no extension in the first and last, and "." in the second.
  if (!path.has_extension() || path.extension() == ".") return OpenOutcome::application_not_installed;
  return opener.open_file(path);
}

std::optional<fs::path> resolve_open_target(LiveRoots& roots, std::string_view id) {
  if (served_engines(roots).empty()) return std::nullopt;
  auto path = locate_item(roots, id);
  if (!path || !path->is_absolute()) return std::nullopt;
  return path;
}

// The refresh is best effort: an engine that cannot refresh the item is skipped, and the open goes
// on with the local placeholder.
std::pair<OpenOutcome, std::optional<fs::path>> open_item(LiveRoots& roots, std::string_view id, bool reveal,
                                                          const Opener& opener) {
  for (auto& engine : served_engines(roots)) {
    std::string version;
    bool stale = false;
    {
      std::lock_guard lock(engine->index_mu);
      auto it = engine->index.entries.find(std::string(id));
      if (it == engine->index.entries.end()) continue;
      // Version and stale mark are copied so that index_mu is free during fetch_item.
      version = it->second.content_version;
      stale = engine->index.stale.contains(std::string(id));
    }
    auto fresh = fetch_item(*engine, id);
    if (!fresh) {
      ROVU_LOG_DEBUG(
          kLog, fmt::format("[file-streaming] open of {} not refreshed: {}", id, to_text(fresh.error())));
      continue;
    }
    if (!*fresh) continue;
    // An equal version is enough only when the entry is not stale: "v3" stored and "v3" fetched
    // still gets a plan if it was marked stale.
    if ((*fresh)->content_version == version && !stale) continue;
    auto path = placement_path(*engine, id);
    if (!path || held_open_elsewhere(*engine, *path)) {
      ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] open of {} stays at {}: held open elsewhere, the "
                                      "controller has {}",
                                      id, version, (*fresh)->content_version));
      continue;
    }
    // population_lock is held from planning through applying, so no other holder can change the
    // placeholders in between. index_mu is taken inside it and covers the planning alone.
    std::lock_guard population(engine->population_lock);
    std::vector<Change> plan;
    {
      std::lock_guard lock(engine->index_mu);
      plan = plan_changes(engine->index, {**fresh}, {});
    }
    apply_plan(*engine, plan);
  }
  // Looked up only after the loop, so that it follows any plan applied above.
  auto path = resolve_open_target(roots, id);
  if (!path) return {OpenOutcome::not_listed, std::nullopt};
  return {open_or_reveal(*path, reveal, opener), path};
}

// --- Eviction -------------------------------------------------------------------------------

EvictOutcome evict_downloads(LiveRoots& roots) {
  auto engines = served_engines(roots);
  if (engines.empty()) return EvictOutcome::failed;
  std::vector<std::string> evicted;
  size_t failures = 0;
  const PlaceholderUpdate update{std::nullopt, std::nullopt, kRefreshFlags};
  for (auto& engine : engines) {
    auto& platform = *engine->platform;
    for (const auto& [id, path] : placed_files(*engine)) {
      auto info = platform.placeholder_info(path);
      if (!info || info->on_disk_data_size <= 0) continue;  // gone, not ours, or nothing local
      if (auto freed = update_placeholder_at(platform, path, update); !freed) {
        ROVU_LOG_DEBUG(kLog,
                       fmt::format("[file-streaming] evict {}: {}", path.string(), freed.error().message));
        ++failures;
        continue;
      }
      // Without this, transfer_ranges would take the freed bytes as already landed. With an old
      // run of 0 to 8 MiB, a request for the first 1 MiB would move its position to 8 MiB, past
      // what is needed, and serve nothing from that window.
      reset_transfer_history(*engine, info->file_id);
      forget_file_activity(*engine, info->file_id);
      evicted.push_back(id);
    }
    set_recount(*engine);
  }
  queue_evicted_report(evicted);
  if (failures == 0) return EvictOutcome::cleared;
  // Three files freed and one failed gives partial; none freed and two failed gives failed. With
  // nothing local to free there are no failures, so the line above has already returned cleared.
  return evicted.empty() ? EvictOutcome::failed : EvictOutcome::partial;
}

}  // namespace rovuvirod::desktop::file_streaming::live
