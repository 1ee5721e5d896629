// The sync roots of the share: registered or reused, connected, served,
// stopped, and retired with everything they placed.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/folders.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

// Both the serving connection in connect_root and the short one in retire_sync_root use these
// flags, so a change here affects removal as well as serving.
constexpr uint32_t kConnectFlags = cf::kConnectFlagRequireProcessInfo | cf::kConnectFlagRequireFullFilePath |
                                   cf::kConnectFlagBlockSelfImplicitHydration;  // 14

using EngineHolder = std::shared_ptr<LiveEngine>;

// 32 random bytes come to 43 base64url characters before any padding, within the 64 that
// state_dir_name_of accepts. The token names a state folder and is also stored as the
// registration's context.
std::string random_token() {
  std::array<uint8_t, 32> bytes{};
  crypto::random_bytes(bytes);
  return common::base64url_encode(bytes);
}

// Waits for wakes until the engine stops; the feed rounds come with the service.
void idle_engine_loop(const std::shared_ptr<LiveEngine>& engine) {
  // The wait releases wake_mu while it sleeps and holds it again when the predicate runs, so woken
  // is read and cleared under the lock.
  std::unique_lock lock(engine->wake_mu);
  while (!engine->stopping) {
    // The predicate is tested before sleeping, so a wake that came before the wait is not lost.
    // Testing stopping as well lets the loop end without a separate wake reason.
    engine->wake_cv.wait(lock, [&] { return engine->woken || engine->stopping.load(); });
    // One flag stands for any number of wakes: three that arrive before this line lead to a single
    // pass.
    engine->woken = false;
  }
}

// This form is for comparing paths, not for opening them. Trailing separators of either kind go
// first, so "/srv/Share//" and "/srv/share" come out equal.
std::string trimmed_lower(const fs::path& p) {
  std::string s = p.string();
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return lower_full(s);
}

// An empty key puts the root directly under the user folder; any other key puts it one level
// deeper, inside the organizations folder under the location's segment.
fs::path root_folder_of(const fs::path& user_folder, const Location& location) {
  if (location.key.empty()) return user_folder / kProviderName;
  return user_folder / kOrganizationsFolder / location.segment;
}

// Whether a registered root can be served again as it is: the index it read.
std::optional<Index> reuse_test(const cf::SyncRootInfo& info, const fs::path& folder,
                                const fs::path& state_root, std::string* state_name) {
  // Any check that fails here yields nothing, and start_root then retires the registration and
  // builds a new one. state_name is written just before success, so the caller's string stays
  // empty otherwise.
  auto name = state_dir_name_of(info.context);
  if (!name) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  // The registered path must still be the folder this location maps to; if the user folder has
  // moved, the old registration cannot be reused.
  if (trimmed_lower(info.path) != trimmed_lower(folder)) return std::nullopt;
  auto bytes = platform::file::read_file(state_root / *name / "index.json", 1u << 30);
  if (!bytes) return std::nullopt;
  // An index that does not parse counts the same as a missing one, since the engine would
  // otherwise start without knowing what it had placed.
  auto index = parse_index(*bytes);
  if (!index) return std::nullopt;
  *state_name = *name;
  return std::move(*index);
}

}  // namespace

// Gives an error the general kind "other". Failures that callers can tell apart use their own
// kinds, such as "root_occupied" and "unsupported".
ShareError other_error(std::string message) {
  return ShareError{"other", std::move(message)};
}

// The context comes back from the registration and is joined to the state root, both for reading
// and for remove_tree. Allowing just letters, digits, "-" and "_" means ".." or "a/b" gives
// nothing, and so does an empty context, which would otherwise name the state root itself.
std::optional<std::string> state_dir_name_of(std::span<const uint8_t> context) {
  if (context.empty() || context.size() > 64) return std::nullopt;
  for (uint8_t c : context)
    if (!std::isalnum(c) && c != '-' && c != '_') return std::nullopt;
  return std::string(context.begin(), context.end());
}

// The two folder settings are functions, so the folders are looked up at each call and a failure
// surfaces there rather than here.
LiveSetting default_setting(std::shared_ptr<cf::Platform> platform, LiveHooks hooks) {
  LiveSetting s;
  s.platform = std::move(platform);
  s.hooks = std::move(hooks);
  s.app_data_dir = []() -> common::Result<fs::path> {
    auto base = platform::folders::local_app_data();
    if (!base) return common::fail(common::ErrorKind::not_found, "no application data directory");
    return *base / kApplicationId;
  };
  s.user_folder = []() -> common::Result<fs::path> {
    const char* home = std::getenv("HOME");
    // HOME counts only when it is an absolute path. Unset, empty or relative values fall through
    // to the user's entry in the password database.
    if (!home || home[0] != '/') {
      const passwd* pw = ::getpwuid(::getuid());
      home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return common::fail(common::ErrorKind::not_found, "no user profile folder");
    return fs::path(home);
  };
  std::error_code ec;
  // The error code is ignored: if the link cannot be read, the path is empty and the icon becomes
  // ",0".
  s.icon = fs::read_symlink("/proc/self/exe", ec).string() + ",0";
  s.version = ROVUVIROD_FILE_STREAMING_VERSION;
  return s;
}

// Builds "provider!sid!name". Since "!" separates the fields, a sid that contains one is refused.
// An empty root_name gives the bare prefix that own_sync_roots matches against.
common::Expected<std::string, ShareError> sync_root_id(std::string_view root_name) {
  std::string sid = cf::current_user_sid();
  if (sid.find('!') != std::string::npos)
    return std::unexpected(other_error("the user's security identifier holds \"!\""));
  return fmt::format("{}!{}!{}", kProviderName, sid, root_name);
}

common::Expected<fs::path, ShareError> state_root_dir(const LiveSetting& setting) {
  auto dir = setting.app_data_dir();
  if (!dir) return std::unexpected(other_error(dir.error().message));
  return *dir / "file-streaming";
}

// --- Connections ---------------------------------------------------------------------

common::Expected<Connection, cf::HResult> connect_root(LiveRoots& roots, const fs::path& folder,
                                                       const std::shared_ptr<LiveEngine>& engine) {
  auto& platform = *roots.setting.platform;
  // The holder is a shared pointer to the engine's shared pointer. Callbacks get a weak reference
  // to the holder, so dropping the holder silences them even while other owners keep the engine
  // alive.
  auto holder = std::make_shared<EngineHolder>(engine);
  std::weak_ptr<EngineHolder> weak = holder;
  cf::CallbackTable table;
  if (roots.setting.hooks.callbacks) table = roots.setting.hooks.callbacks(weak);
  auto key =
      platform.connect_sync_root(fs::path(long_path(folder.string())), std::move(table), kConnectFlags);
  if (!key) return std::unexpected(key.error());
  Connection c;
  c.key = *key;
  c.holder = holder;
  c.connected = true;
  // The hook is copied so that the watch callback does not reach back into roots.
  auto on_change = roots.setting.hooks.attributes_changed;
  // Locking the weak reference keeps the holder, and through it the engine, alive for the length
  // of one notification. Once the holder is gone the notification is dropped.
  auto watch = platform.watch_attributes(folder, [weak, on_change](std::vector<fs::path> paths) {
    auto h = weak.lock();
    if (h && on_change) on_change(**h, std::move(paths));
  });
  ROVU_CHECK(watch.has_value(), "failed to spawn thread");
  c.watch = std::move(*watch);
  return c;
}

// Can be called more than once: the connected flag turns later calls into no-ops, which lets the
// LiveRoot destructor run after stop_root has already disconnected.
void disconnect_root(cf::Platform& platform, Connection& connection) {
  if (!connection.connected) return;
  (void)platform.disconnect_sync_root(connection.key);  // a failure changes nothing here
  // The watch ends before the holder is released, and the holder goes last, so callbacks that come
  // after this point find nothing to lock.
  connection.watch.reset();
  connection.holder.reset();
  connection.connected = false;
}

// A fallback for a root that did not pass through stop_root; after stop_root both steps do
// nothing. Destroying a joinable std::thread would end the process, hence the detach. The thread's
// own copy of the engine pointer keeps the engine valid for it.
LiveRoot::~LiveRoot() {
  if (platform) disconnect_root(*platform, connection);
  if (engine_thread.joinable()) engine_thread.detach();
}

LiveRoots::~LiveRoots() {
  stop_all(*this);
}

// --- Starting ----------------------------------------------------------------------------

common::Expected<void, ShareError> start_root(LiveRoots& roots, const std::string& root_name,
                                              const Location& location, const fs::path& state_root,
                                              const fs::path& user_folder) {
  auto& setting = roots.setting;
  auto& platform = *setting.platform;
  auto id = sync_root_id(root_name);
  if (!id) return std::unexpected(id.error());
  fs::path folder = root_folder_of(user_folder, location);
  std::string display = folder.filename().string();

  // A filled index marks a reused registration and skips the creation block below. It is empty
  // both when nothing was registered and when the old registration has just been retired.
  std::optional<Index> index;
  std::string state_name;
  // Not being registered is the normal first-run answer; any other error stops the start, because
  // the state of the root is then unknown.
  auto registered = platform.sync_root_info(*id);
  if (!registered && registered.error() != cf::kErrorNotFound)
    return std::unexpected(other_error(cf::hresult_text(registered.error())));
  if (registered) {
    index = reuse_test(*registered, folder, state_root, &state_name);
    if (index) {
      // Re-registers the same information with just the hydration policy changed. A failure is
      // logged and the root is still served under its old policy.
      if (registered->hydration_policy != cf::HydrationPolicy::progressive) {
        auto info = *registered;
        info.hydration_policy = cf::HydrationPolicy::progressive;
        if (cf::HResult hr = platform.register_sync_root(info); cf::failed(hr))
          ROVU_LOG_WARN(kLog,
                        fmt::format("[file-streaming] stays on partial hydration: {}", cf::hresult_text(hr)));
      }
    } else if (auto r = retire_sync_root(roots, *registered); !r) {
      return std::unexpected(r.error());
    }
  }
  if (!index) {
    // A folder that holds files already is served over them: they join the
    // share when it connects (the user's own, or what an earlier share left).
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link at this path, even one to a
    // directory, is reported as "not a folder" instead of being served through.
    const auto status = fs::symlink_status(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(other_error(ec.message()));
    if (!fs::exists(status)) {
      if (auto made = platform::file::create_dirs(folder, platform::file::FileAccess::process_default); !made)
        return std::unexpected(other_error(made.error().message));
    } else if (!fs::is_directory(status)) {
      return std::unexpected(ShareError{"root_occupied", fmt::format("{} is not a folder", folder.string())});
    }
    state_name = random_token();
    if (auto made =
            platform::file::create_dirs(state_root / state_name, platform::file::FileAccess::process_default);
        !made)
      return std::unexpected(other_error(made.error().message));
    // The empty index is stored before registration. If the process ended between the two in the
    // opposite order, the next start would find a registration without an index, and reuse_test
    // would send the folder to be emptied and retired.
    if (auto stored = store_index(state_root / state_name / "index.json", Index{}); !stored)
      return std::unexpected(other_error(fmt::format(
          "write {}: {}", (state_root / state_name / "index.json").string(), stored.error().message)));
    cf::SyncRootInfo info;
    info.id = *id;
    info.display_name = display;
    info.icon = setting.icon;
    info.version = setting.version;
    info.hydration_policy = cf::HydrationPolicy::progressive;
    info.population_policy = cf::PopulationPolicy::full;
    info.allow_pinning = true;
    // The context carries the state folder's name, which is how a later run finds the index
    // belonging to this registration.
    info.context.assign(state_name.begin(), state_name.end());
    info.path = folder;
    if (cf::HResult hr = platform.register_sync_root(info); cf::failed(hr))
      return std::unexpected(other_error(cf::hresult_text(hr)));
    index = Index{};
  }
  fs::path index_path = state_root / state_name / "index.json";

  if (!setting.hooks.stream_port)
    return std::unexpected(other_error("the controller transport is not written yet"));
  // A failure from here on leaves the registration and the state folder in place, so a later start
  // can pick them up through reuse_test.
  auto stream = setting.hooks.stream_port(location);
  if (!stream) return std::unexpected(other_error(stream.error().message));

  auto engine = std::make_shared<LiveEngine>(
      EngineOptions{folder, index_path, location.key, setting.platform, std::move(*stream)},
      std::move(*index));
  // The engine must exist before connecting, since the platform may call back as soon as the
  // connection is up.
  auto connection = connect_root(roots, folder, engine);
  // This error gets its own kind so that callers can tell a folder in the way from a general
  // failure.
  if (!connection && connection.error() == cf::kErrorDirNotEmpty)
    return std::unexpected(ShareError{"root_occupied", fmt::format("{} is not empty", folder.string())});
  if (!connection) return std::unexpected(other_error(cf::hresult_text(connection.error())));

  auto root = std::make_unique<LiveRoot>();
  root->platform = setting.platform.get();
  root->connection = std::move(*connection);
  root->name = root_name;
  root->state_dir_name = state_name;
  root->engine = engine;
  root->sync_root_id = *id;
  auto loop = setting.hooks.engine_loop ? setting.hooks.engine_loop : idle_engine_loop;
  try {
    // The thread captures the engine's shared pointer by value, so the engine lives at least as
    // long as the loop runs.
    root->engine_thread =
        common::start_named_thread("file-streaming-engine", [engine, loop] { loop(engine); });
  } catch (const std::system_error& e) {
    disconnect_root(platform, root->connection);
    return std::unexpected(other_error(e.what()));
  }
  ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] serving the share at {}", folder.string()));
  // Declared outside the locked block so that a root replaced under the same name is destroyed
  // after roots.mu is released; its destructor disconnects from the platform, which should not
  // happen under the lock.
  std::unique_ptr<LiveRoot> replaced;
  {
    std::lock_guard lock(roots.mu);
    auto& slot = roots.roots[root_name];
    replaced = std::move(slot);
    slot = std::move(root);
  }
  return {};
}

// --- Serving, stopping, retiring -----------------------------------------------------------

common::Expected<std::vector<std::pair<std::string, cf::SyncRootInfo>>, ShareError> own_sync_roots(
    LiveRoots& roots) {
  // With the prefix "P!S!", a registration "P!S!abc" is returned under the name "abc".
  // Registrations of other providers or other users do not match and are left out.
  auto prefix = sync_root_id("");
  if (!prefix) return std::unexpected(prefix.error());
  auto infos = roots.setting.platform->current_sync_roots();
  if (!infos) return std::unexpected(other_error(cf::hresult_text(infos.error())));
  std::vector<std::pair<std::string, cf::SyncRootInfo>> out;
  for (auto& info : *infos)
    if (std::string_view(info.id).starts_with(*prefix))
      out.emplace_back(info.id.substr(prefix->size()), info);
  return out;
}

// Removes a registration that has no running LiveRoot. The order matters: empty the folder while
// connected, unregister, delete the folder, then delete its state. An early failure leaves the
// registration in place, so a later serve_share finds it and tries again.
common::Expected<void, ShareError> retire_sync_root(LiveRoots& roots, const cf::SyncRootInfo& info) {
  auto& platform = *roots.setting.platform;
  const fs::path& folder = info.path;
  std::error_code ec;
  // When the folder is already gone there is nothing to empty, and the registration and state are
  // still cleaned up.
  if (fs::is_directory(folder, ec)) {
    // The integer's value is not used; the object serves as a sign of life that the removal
    // callbacks lock before answering.
    auto holder = std::make_shared<int>(0);
    auto key = platform.connect_sync_root(fs::path(long_path(folder.string())),
                                          removal_callbacks(platform, holder), kConnectFlags);
    if (!key)
      return std::unexpected(other_error(
          fmt::format("connect to remove {}: {}", folder.string(), cf::hresult_text(key.error()))));
    // The result is kept and checked after the disconnect, so the temporary connection is closed
    // whether or not emptying worked.
    auto emptied = empty_directory(platform, folder);
    (void)platform.disconnect_sync_root(*key);  // the unregistering below ends the connection either way
    holder.reset();
    if (!emptied)
      return std::unexpected(
          other_error(fmt::format("remove {}: {}", folder.string(), emptied.error().message)));
  }
  if (cf::HResult hr = platform.unregister_sync_root(info.id); cf::failed(hr))
    return std::unexpected(
        other_error(fmt::format("unregister {}: {}", folder.string(), cf::hresult_text(hr))));
  remove_root_folder(folder);
  // State cleanup is best effort: an unusable context or a failed delete does not turn a finished
  // retirement into an error.
  if (auto name = state_dir_name_of(info.context)) {
    if (auto state_root = state_root_dir(roots.setting))
      (void)platform::file::remove_tree(*state_root / *name);
  }
  return {};
}

// Takes ownership of the root, so the caller must have taken it out of the table first. With
// remove false, the registration, folder and index stay on disk for the next start to reuse.
common::Expected<void, ShareError> stop_root(LiveRoots& roots, std::unique_ptr<LiveRoot> root, bool remove) {
  auto& platform = *roots.setting.platform;
  auto engine = root->engine;
  // The flag is set before the wake, so the loop sees it when it rechecks its condition. The join
  // then makes sure the engine loop has ended before anything is disconnected or deleted.
  engine->stopping = true;
  wake_engine(*engine);
  if (root->engine_thread.joinable()) root->engine_thread.join();
  if (!remove) {
    disconnect_root(platform, root->connection);
    return {};
  }
  {
    // The hold on the root item is recorded before population_lock is taken, and holds_mu is
    // released first, so the two locks are not held together here.
    std::lock_guard lock(engine->holds_mu);
    engine->population_holds.push_back(std::string(kRootItem));
  }
  common::Result<void> emptied;
  {
    // Holding population_lock for the whole emptying keeps out other work that takes the same lock
    // and could add entries behind the walk.
    std::lock_guard population(engine->population_lock);
    emptied = empty_directory(platform, engine->root_path);
  }
  // The connection stays up while the folder is emptied and is closed before the result is
  // checked, so a failed removal does not leave it open.
  disconnect_root(platform, root->connection);
  if (!emptied)
    return std::unexpected(
        other_error(fmt::format("remove {}: {}", engine->root_path.string(), emptied.error().message)));
  if (cf::HResult hr = platform.unregister_sync_root(root->sync_root_id); cf::failed(hr))
    return std::unexpected(other_error(fmt::format("unregister {}: {}", root->name, cf::hresult_text(hr))));
  // The index is at <state root>/<token>/index.json, so its parent is the state folder of this
  // root alone.
  remove_root_folder(engine->root_path);
  (void)platform::file::remove_tree(engine->index_path.parent_path());
  return {};
}

// The table is swapped out under the lock and the roots are stopped after it is released, because
// stop_root joins a thread and may take a while. Nothing is removed from disk.
void stop_all(LiveRoots& roots) {
  std::map<std::string, std::unique_ptr<LiveRoot>> taken;
  {
    std::lock_guard lock(roots.mu);
    taken.swap(roots.roots);
  }
  for (auto& [name, root] : taken) (void)stop_root(roots, std::move(root), false);
}

// Brings the running roots in line with the wanted locations: drop running roots no longer wanted,
// retire leftover registrations, start what is missing, then clear unused state folders. Roots
// already running and still wanted are left untouched.
common::Expected<void, ShareError> serve_share(LiveRoots& roots, const std::string& profile_key,
                                               const std::vector<Location>& locations) {
  // Names derive from the profile key as well as the location key, and everything below compares
  // by name.
  std::vector<std::pair<std::string, Location>> wanted;
  for (const auto& l : locations) wanted.emplace_back(root_name_of(profile_key, l.key), l);
  auto is_wanted = [&](std::string_view name) {
    return std::any_of(wanted.begin(), wanted.end(), [&](auto& w) { return w.first == name; });
  };

  std::vector<std::unique_ptr<LiveRoot>> dropped;
  {
    // Unwanted roots are only moved out of the table here; the slow stopping happens once the lock
    // is released.
    std::lock_guard lock(roots.mu);
    for (auto it = roots.roots.begin(); it != roots.roots.end();) {
      if (is_wanted(it->first)) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = roots.roots.erase(it);
    }
  }
  for (size_t i = 0; i < dropped.size(); ++i) {
    if (auto r = stop_root(roots, std::move(dropped[i]), true); !r) {
      // The rest are out of the table already: they stop, keeping what is on disk.
      for (size_t j = i + 1; j < dropped.size(); ++j) (void)stop_root(roots, std::move(dropped[j]), false);
      return r;
    }
  }

  // Read after the drops, so roots just unregistered no longer appear. What is left and unwanted
  // was registered without a running root, for example by an earlier run.
  auto own = own_sync_roots(roots);
  if (!own) return std::unexpected(own.error());
  for (const auto& [name, info] : *own)
    if (!is_wanted(name))
      if (auto r = retire_sync_root(roots, info); !r) return r;

  std::vector<std::pair<std::string, Location>> to_start;
  {
    std::lock_guard lock(roots.mu);
    for (const auto& w : wanted)
      if (!roots.roots.count(w.first)) to_start.push_back(w);
  }
  std::optional<ShareError> first_failure;
  if (!to_start.empty()) {
    // Support is checked only when something has to start, so stopping and retiring do not depend
    // on it.
    if (!roots.setting.platform->is_supported())
      return std::unexpected(ShareError{"unsupported", std::string(kUnsupportedMessage)});
    auto user_folder = roots.setting.user_folder();
    if (!user_folder) return std::unexpected(other_error("no user profile folder"));
    auto state_root = state_root_dir(roots.setting);
    if (!state_root) return std::unexpected(state_root.error());
    // One root's failure does not hold back the others. If the second of three fails, the first
    // and third are served and the second's error is returned.
    for (const auto& [name, location] : to_start) {
      auto r = start_root(roots, name, location, *state_root, *user_folder);
      if (!r) {
        ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] {} not served: {}", name, r.error().message));
        if (!first_failure) first_failure = r.error();
      }
    }
  }
  // Returning before the cleanup matters: a root that failed to start is not in the table, so its
  // state folder would look stale and be deleted although its registration may still name it.
  if (first_failure) return std::unexpected(*first_failure);

  // State folders no live root names go.
  auto state_root = state_root_dir(roots.setting);
  // The cleanup is optional work: if the state root cannot be found or listed, the call still
  // succeeds, as the roots are already being served.
  if (!state_root) return {};
  std::set<std::string> live;
  {
    std::lock_guard lock(roots.mu);
    for (auto& [name, root] : roots.roots) live.insert(root->state_dir_name);
  }
  std::error_code ec;
  fs::directory_iterator it(*state_root, ec);
  if (ec) return {};
  // Paths are collected first and deleted afterwards, so the directory does not change while it is
  // being iterated.
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!live.count(it->path().filename().string())) stale.push_back(it->path());
  }
  for (const auto& p : stale) (void)platform::file::remove_tree(p);
  return {};
}

// --- The removal filter ------------------------------------------------------------------------

cf::CallbackTable removal_callbacks(cf::Platform& platform, std::weak_ptr<void> holder) {
  // These callbacks serve a folder that is being emptied: deletes are approved, listings come back
  // empty, and hydration, validation, dehydration and renames are refused.
  cf::CallbackTable table;
  // Wraps each handler so that it runs only while the holder lives. The platform is captured by
  // reference and must outlive the table.
  auto answer = [&platform, holder](auto make) {
    return [&platform, holder, make](const cf::CallbackInfo& info, const cf::CallbackParameters& params) {
      auto alive = holder.lock();
      if (!alive) return;
      make(platform, info, params);
    };
  };
  // A refusal that cannot be delivered ends the request all the same: the
  // refusals below drop the result.
  auto execute = [](cf::Platform& p, const cf::CallbackInfo& info, cf::OperationType type,
                    cf::OperationParameters params) {
    // The connection and transfer keys are copied from the request so that the platform can match
    // the answer to it.
    cf::OperationInfo op{type, info.connection_key, info.transfer_key};
    return p.execute(op, params);
  };
  // The refusal echoes the required range: a request for 8192 bytes at offset 4096 is failed for
  // exactly that range, with no data attached.
  table.push_back({cf::CallbackType::fetch_data, answer([execute](cf::Platform& p, const cf::CallbackInfo& i,
                                                                  const cf::CallbackParameters& params) {
                     (void)execute(p, i, cf::OperationType::transfer_data,
                                   cf::TransferDataParams{0,
                                                          cf::kStatusCloudFileNetworkUnavailable,
                                                          {},
                                                          params.fetch_data.required_file_offset,
                                                          params.fetch_data.required_length});
                   })});
  table.push_back(
      {cf::CallbackType::validate_data,
       answer([execute](cf::Platform& p, const cf::CallbackInfo& i, const cf::CallbackParameters&) {
         (void)execute(p, i, cf::OperationType::ack_data,
                       cf::AckDataParams{0, cf::kStatusCloudFileNotSupported, 0, 0});
       })});
  table.push_back(
      {cf::CallbackType::fetch_placeholders,
       answer([execute](cf::Platform& p, const cf::CallbackInfo& i, const cf::CallbackParameters&) {
         // An empty transfer with on-demand population turned off tells the platform that the
         // listing is complete, so the removal walk meets what is on disk and no new placeholders.
         cf::TransferPlaceholdersParams none;
         none.flags = cf::kTransferPlaceholdersFlagDisableOnDemandPopulation;
         if (cf::HResult hr = execute(p, i, cf::OperationType::transfer_placeholders, none); cf::failed(hr))
           ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] empty transfer: {}", cf::hresult_text(hr)));
       })});
  table.push_back(
      {cf::CallbackType::notify_dehydrate,
       answer([execute](cf::Platform& p, const cf::CallbackInfo& i, const cf::CallbackParameters&) {
         (void)execute(p, i, cf::OperationType::ack_dehydrate,
                       cf::AckDehydrateParams{0, cf::kStatusCloudFileNotSupported, {}});
       })});
  table.push_back(
      {cf::CallbackType::notify_delete,
       answer([execute](cf::Platform& p, const cf::CallbackInfo& i, const cf::CallbackParameters&) {
         // The second zero is the status, and zero means success, so the delete goes ahead. This
         // is the answer that lets empty_directory make progress.
         if (cf::HResult hr = execute(p, i, cf::OperationType::ack_delete, cf::AckDeleteParams{0, 0});
             cf::failed(hr))
           ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] delete: {}", cf::hresult_text(hr)));
       })});
  table.push_back(
      {cf::CallbackType::notify_rename,
       answer([execute](cf::Platform& p, const cf::CallbackInfo& i, const cf::CallbackParameters&) {
         (void)execute(p, i, cf::OperationType::ack_rename,
                       cf::AckRenameParams{0, cf::kStatusCloudFileNotSupported});
       })});
  return table;
}

}  // namespace rovuvirod::desktop::file_streaming::live
