// Pinned files kept whole on disk, unpinned ones freed and reported: a queue
// of paths filled by attribute changes, closes and dehydrate notifications,
// drained by one worker per engine that runs only while the queue has paths.
#include <fmt/format.h>

#include <algorithm>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

// Five tries have four pauses between them, so at the default 500 ms a path is given up after
// about 2 seconds of waiting.
constexpr int kTests = 5;

// Guards g_sink only while it is set or copied. Callers run their copy after unlocking, so a sink
// may itself call set_eviction_sink without a deadlock.
std::mutex g_sink_mu;
std::function<void(std::vector<std::string>, bool)> g_sink;
std::atomic<int64_t> g_pause_ms{500};

std::chrono::milliseconds pause() {
  return std::chrono::milliseconds(g_pause_ms.load());
}

enum class Settled : uint8_t { pinned, unpinned, no };

// A pinned file counts only while some of its content is not on disk; one already whole gives
// "no", as there is nothing to fetch. Unreadable attributes read as 0 and also give "no". Where
// both bits are set, the pin wins.
Settled settled(cf::Platform& platform, const fs::path& path) {
  uint32_t a = platform.file_attributes(path).value_or(0);
  if ((a & cf::kAttributePinned) && (a & cf::kAttributeRecallOnDataAccess)) return Settled::pinned;
  if (!(a & cf::kAttributePinned) && (a & cf::kAttributeUnpinned)) return Settled::unpinned;
  return Settled::no;
}

// The item a path inside the share stands for, by the names in the index.
std::optional<std::string> item_at(LiveEngine& engine, const fs::path& path) {
  std::error_code ec;
  // Resolving the path can touch the disk, so it is done before index_mu is taken.
  auto relative = fs::relative(path, engine.root_path, ec);
  if (ec || relative.empty() || relative == ".") return std::nullopt;
  std::lock_guard lock(engine.index_mu);
  std::string current(kRootItem);
  // Goes down one folder per part: for "Docs/a.txt" it finds "docs" among the root's children,
  // then "a.txt" among the children of that item. A part with no match ends the search without an
  // item.
  for (const auto& part : relative) {
    if (part == "." || part == "..") return std::nullopt;
    auto name = lower_full(part.string());
    auto children = engine.index.children.find(current);
    if (children == engine.index.children.end()) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& child : children->second) {
      auto it = engine.index.entries.find(child);
      if (it != engine.index.entries.end() && lower_full(it->second.name) == name) {
        found = child;
        break;
      }
    }
    if (!found) return std::nullopt;
    current = *found;
  }
  return current;
}

void keep(LiveEngine& engine, const fs::path& path) {
  auto handle = open_with_oplock(*engine.platform, path, cf::kOpenFlagNone);
  // Offset 0 with length -1 asks for the whole file, up to its end.
  cf::HResult hr = handle ? engine.platform->hydrate_placeholder(*handle, 0, -1) : handle.error();
  if (cf::failed(hr))
    ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] not kept {}: {}", path.string(), cf::hresult_text(hr)));
}

void free_file(LiveEngine& engine, const fs::path& path, PinKind kind) {
  auto& platform = *engine.platform;
  // The item and the placeholder info are read before the update, because the report, the log line
  // and the clean-up below still need the id, the size and the file id as they were.
  auto item = item_at(engine, path);
  auto info = platform.placeholder_info(path);
  if (!info || info->on_disk_data_size == 0) return;
  const PlaceholderUpdate update{std::nullopt, std::nullopt,
                                 cf::kUpdateFlagMarkInSync | cf::kUpdateFlagDehydrate};
  // Starts out as success; the branch with a single try sets it only on failure.
  common::Result<void> freed;
  // A changed path is tried up to kTests times, the other kinds once through a handle opened here.
  if (kind == PinKind::changed) {
    for (int attempt = 0; attempt < kTests; ++attempt) {
      if (attempt) std::this_thread::sleep_for(pause());
      freed = update_placeholder_at(platform, path, update);
      if (freed) break;
    }
  } else {
    auto handle = open_with_oplock(platform, path, cf::kOpenFlagNone);
    cf::HResult hr = handle ? update_placeholder(platform, *handle, update) : handle.error();
    if (cf::failed(hr)) freed = common::fail(common::ErrorKind::io, cf::hresult_text(hr));
  }
  if (!freed) {
    ROVU_LOG_INFO(kLog,
                  fmt::format("[file-streaming] not freed {}: {}", path.string(), freed.error().message));
    return;
  }
  const bool user = kind != PinKind::system;
  ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] freed {} ({} bytes, {})", path.string(),
                                   info->on_disk_data_size, user ? "User" : "Platform"));
  if (item) {
    std::function<void(std::vector<std::string>, bool)> sink;
    {
      std::lock_guard lock(g_sink_mu);
      sink = g_sink;
    }
    if (sink) sink({*item}, user);
  }
  // Reached only after a successful update, and also when no item was found for the path, in which
  // case just the report is skipped.
  reset_transfer_history(engine, info->file_id);
  forget_file_activity(engine, info->file_id);
  set_recount(engine);
}

}  // namespace

// An empty function turns the reports off. A report that has already copied the previous sink can
// still call it after this returns.
void set_eviction_sink(std::function<void(std::vector<std::string>, bool user)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

void queue_evicted_report(std::vector<std::string> ids) {
  if (ids.empty()) return;
  std::function<void(std::vector<std::string>, bool)> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) sink(std::move(ids), true);
}

void set_pin_retry_pause(std::chrono::milliseconds p) {
  g_pause_ms = p.count();
}

// The engine must be owned by a shared_ptr, since the detached worker holds one to keep it alive.
void queue_pins(LiveEngine& engine, const std::vector<fs::path>& paths, PinKind kind) {
  std::lock_guard lock(engine.pins_mu);
  for (const auto& path : paths) {
    auto [it, added] = engine.pins.emplace(path, static_cast<uint8_t>(kind));
    // A path is queued once, and "changed" is the weakest kind: "changed" then "system" leaves
    // "system", and so does the reverse order.
    if (!added && it->second == static_cast<uint8_t>(PinKind::changed))
      it->second = static_cast<uint8_t>(kind);
  }
  if (engine.pins_worker_running || engine.pins.empty()) return;
  try {
    auto self = engine.shared_from_this();
    common::start_named_thread("file-streaming-pins", [self] { pins_worker(self); }).detach();
    // Set only once the thread has started. The new worker can't get past pins_mu before this lock
    // is released, so it can't clear the flag too early. If the start throws, the paths stay
    // queued and the next call tries again.
    engine.pins_worker_running = true;
  } catch (const std::exception& e) {
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] pins not read: {}", e.what()));
  }
}

void pins_worker(const std::shared_ptr<LiveEngine>& engine) {
  auto& platform = *engine->platform;
  for (;;) {
    fs::path path;
    PinKind kind;
    {
      std::lock_guard lock(engine->pins_mu);
      // The flag is cleared under the same lock as the test for an empty queue, so a path added at
      // that moment is either seen here or starts a new worker. When stopping, the remaining paths
      // are left in the queue.
      if (engine->pins.empty() || engine->stopping) {
        engine->pins_worker_running = false;
        return;
      }
      auto first = engine->pins.begin();
      path = first->first;
      kind = static_cast<PinKind>(first->second);
      // Removed before the work starts, so a path queued again meanwhile gets another turn.
      engine->pins.erase(first);
    }
    Settled state = settled(platform, path);
    // A changed path is looked at once; the other kinds get up to five looks for their attributes
    // to settle. The lock is not held during the pauses, so queue_pins is not kept waiting.
    for (int test = 1; state == Settled::no && kind != PinKind::changed && test < kTests; ++test) {
      std::this_thread::sleep_for(pause());
      state = settled(platform, path);
    }
    if (state == Settled::no || !is_cloud_placeholder(platform, path)) continue;
    if (state == Settled::pinned)
      keep(*engine, path);
    else
      free_file(*engine, path, kind);
  }
}

}  // namespace rovuvirod::desktop::file_streaming::live
