/*
 * Forwards the public calls of the layer to one shared Engine, which holds the state and does the
 * work. Platform::open makes the engine, and the Platform, its protected handles and its watches
 * each keep a shared reference to it. Handles and watches carry just a numeric id that the engine
 * gave out, and give it back when they are destroyed. What is decided here is small: whether a
 * handle still has an id, whether mounts are possible, and when the engine is shut down.
 */
#include "rovuvirod/platform/cloudfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine.h"
#include "rovuvirod/platform/folders.h"

namespace rovuvirod::platform::cloudfiles {

// Only composes the path; the folder is not created here.
common::Result<std::filesystem::path> default_state_dir() {
  auto base = ROVU_TRY(folders::local_app_data());
  return base / "rovuvirod-cloud-files";
}

std::string current_user_sid() {
  // Uses the effective uid, so a process running as uid 1000 gets "S-1-22-1-1000" whoever started
  // it.
  return fmt::format("S-1-22-1-{}", ::geteuid());
}

bool fuse_available() {
  // The open itself is the test: a missing device and missing permission both give a negative
  // descriptor. O_CLOEXEC keeps the descriptor out of a program that another thread starts in the
  // meantime.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// --- ProtectedHandle ------------------------------------------------------------

ProtectedHandle::ProtectedHandle(ProtectedHandle&& other) noexcept
    : engine_(std::move(other.engine_)), id_(std::exchange(other.id_, 0)) {}

ProtectedHandle& ProtectedHandle::operator=(ProtectedHandle&& other) noexcept {
  // Without this check a self-move would close the handle and lose its id. Otherwise the handle
  // held so far is closed first, since its id is overwritten below.
  if (this != &other) {
    close();
    engine_ = std::move(other.engine_);
    // Zero marks the source as empty, so its destructor does not close the id that now belongs
    // here.
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ProtectedHandle::~ProtectedHandle() {
  close();
}

// May be called repeatedly: the first call clears the id and later ones do nothing. The engine
// reference goes last, because the id can only be given back through it.
void ProtectedHandle::close() {
  if (engine_ && id_ != 0) engine_->close_handle(id_);
  id_ = 0;
  engine_.reset();
}

// --- Platform -------------------------------------------------------------------

common::Result<std::shared_ptr<Platform>> Platform::open(PlatformOptions options) {
  auto engine = ROVU_TRY(Engine::open(std::move(options)));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Platform>(new Platform(std::move(engine)));
}

Platform::~Platform() {
  // Called explicitly because a remaining handle or watch still shares the engine, so dropping
  // this reference alone need not destroy it.
  engine_->shutdown();
}

const PlatformOptions& Platform::options() const {
  return engine_->options();
}

bool Platform::is_supported() const {
  // The in-process frontend makes no mount, so the device is not probed for it.
  return engine_->options().frontend == Frontend::in_process || fuse_available();
}

HResult Platform::register_sync_root(const SyncRootInfo& info) {
  return engine_->register_root(info);
}
HResult Platform::unregister_sync_root(std::string_view id) {
  return engine_->unregister_root(id);
}
Expected<SyncRootInfo> Platform::sync_root_info(std::string_view id) const {
  return engine_->root_info(id);
}
Expected<std::vector<SyncRootInfo>> Platform::current_sync_roots() const {
  return engine_->root_infos();
}

Expected<ConnectionKey> Platform::connect_sync_root(const std::filesystem::path& root,
                                                    CallbackTable callbacks, uint32_t connect_flags) {
  return engine_->connect(root, std::move(callbacks), connect_flags);
}
HResult Platform::disconnect_sync_root(ConnectionKey key) {
  return engine_->disconnect(key);
}
HResult Platform::execute(const OperationInfo& info, OperationParameters& parameters) {
  // The parameters are passed by reference because a placeholder transfer reports back through
  // them, in entries_processed.
  return engine_->execute(info, parameters);
}

HResult Platform::create_placeholders(const std::filesystem::path& base_directory,
                                      std::span<PlaceholderCreateInfo> infos, uint32_t* entries_processed) {
  return engine_->create_placeholders(base_directory, infos, entries_processed);
}

Expected<ProtectedHandle> Platform::open_file_with_oplock(const std::filesystem::path& path,
                                                          uint32_t open_flags) {
  auto id = ROVU_TRY(engine_->open_handle(path, open_flags));
  // The handle shares the engine, so it can still give its id back after this Platform is gone.
  return ProtectedHandle(engine_, id);
}

HResult Platform::update_placeholder(const ProtectedHandle& handle, const FsMetadata* metadata,
                                     std::optional<std::span<const uint8_t>> identity,
                                     std::span<const FileRange> dehydrate_ranges, uint32_t update_flags) {
  // A handle that is default-constructed, moved from or closed has id 0 and is answered here. Only
  // the id is passed on, to this Platform's engine, so the handle must come from this same
  // Platform.
  if (!handle.valid()) return kErrorInvalidHandle;
  return engine_->update_placeholder(handle.id_, metadata, identity, dehydrate_ranges, update_flags);
}

Expected<PlaceholderStandardInfo> Platform::placeholder_info(const ProtectedHandle& handle) const {
  if (!handle.valid()) return std::unexpected(kErrorInvalidHandle);
  return engine_->placeholder_info(handle.id_);
}

Expected<PlaceholderStandardInfo> Platform::placeholder_info(const std::filesystem::path& path) const {
  return engine_->placeholder_info(path);
}

HResult Platform::hydrate_placeholder(const ProtectedHandle& handle, int64_t offset, int64_t length) {
  if (!handle.valid()) return kErrorInvalidHandle;
  return engine_->hydrate(handle.id_, offset, length);
}

HResult Platform::set_pin_state(const ProtectedHandle& handle, PinState state) {
  if (!handle.valid()) return kErrorInvalidHandle;
  return engine_->set_pin(handle.id_, state);
}

HResult Platform::revert_placeholder(const ProtectedHandle& handle) {
  if (!handle.valid()) return kErrorInvalidHandle;
  return engine_->revert(handle.id_);
}

HResult Platform::set_in_sync_state(const ProtectedHandle& handle, InSyncState state) {
  if (!handle.valid()) return kErrorInvalidHandle;
  return engine_->set_in_sync(handle.id_, state);
}

Expected<FindData> Platform::find_first_file(const std::filesystem::path& path) const {
  return engine_->find_first_file(path);
}
Expected<std::vector<FindData>> Platform::list_directory(const std::filesystem::path& path) const {
  return engine_->list_directory(path);
}
Expected<uint32_t> Platform::file_attributes(const std::filesystem::path& path) const {
  return engine_->file_attributes(path);
}
HResult Platform::set_file_attributes(const std::filesystem::path& path, uint32_t attributes) {
  return engine_->set_file_attributes(path, attributes);
}
HResult Platform::move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return engine_->move_file(from, to);
}
HResult Platform::delete_file(const std::filesystem::path& path) {
  return engine_->delete_file(path);
}
HResult Platform::remove_directory(const std::filesystem::path& path) {
  return engine_->remove_directory(path);
}
HResult Platform::create_directory(const std::filesystem::path& path) {
  return engine_->create_directory(path);
}

Expected<std::unique_ptr<Platform::Watch>> Platform::watch_attributes(
    const std::filesystem::path& root, std::function<void(std::vector<std::filesystem::path>)> changed) {
  auto id = ROVU_TRY(engine_->add_watch(root, std::move(changed)));
  // The watch must be kept by the caller: dropping the returned pointer ends the watching at once.
  return std::unique_ptr<Watch>(new Watch(engine_, id));
}

Platform::Watch::~Watch() {
  // No null check is needed: a watch is built only with a live engine and can be neither copied
  // nor moved, so its id is removed exactly once.
  engine_->remove_watch(id_);
}

}  // namespace rovuvirod::platform::cloudfiles
