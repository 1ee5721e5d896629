/*
 * Runs file operations on paths directly against the engine, on behalf of one process. resolve()
 * first turns a path into a root and an entry id, or into the parent's id and a last name for
 * calls that create, remove or rename; the engine call follows, and its error is passed on.
 * Handles taken from the engine are given back with release(): the one-shot write and create do it
 * themselves, while OpenFile does it in its destructor.
 */
#include <cerrno>

#include "engine.h"
#include "rovuvirod/platform/cloudfiles_user.h"

namespace rovuvirod::platform::cloudfiles {

// Holds a share of the root, so the root outlives the walk and the engine call that follows it.
struct UserSession::Target {
  std::shared_ptr<Root> root;
  uint64_t id = kRootId;  // the entry, or with parent_only the folder that holds `name`
  std::string name;
};

// `provider_` is true when the session acts for the engine's own process. It reads the member
// `platform_`, as the parameter has been moved from, so `platform_` has to be declared before it.
UserSession::UserSession(std::shared_ptr<Platform> platform, uint32_t pid)
    : platform_(std::move(platform)), pid_(pid), provider_(pid == platform_->engine()->own_pid()) {}

// Walks the names below the root one lookup at a time, starting at kRootId. For names a, b, c the
// full walk ends at c's id; with parent_only it ends at b's id and `name` is c.
SysResult<UserSession::Target> UserSession::resolve(const std::filesystem::path& path, bool parent_only) {
  auto& engine = *platform_->engine();
  auto located = engine.locate(path);
  if (!located) return std::unexpected(located.error());
  Target t;
  t.root = located->first;
  auto& names = located->second;
  if (parent_only) {
    // The path is the root itself, which has no parent inside the root to work in.
    if (names.empty()) return std::unexpected(EINVAL);
    t.name = names.back();
    // The last name is not looked up, so create() and mkdir() can name something that does not
    // exist yet, and a missing name is left to the engine call to report.
    names.pop_back();
  }
  Caller caller{pid_, 0, provider_};
  for (auto& name : names) {
    auto attr = engine.lookup(t.root, t.id, name, caller, false);
    if (!attr) return std::unexpected(attr.error());
    // The entry just found is the folder the next name is looked up in.
    t.id = attr->id;
  }
  return t;
}

SysResult<std::vector<std::string>> UserSession::list(const std::filesystem::path& dir) {
  auto t = resolve(dir, false);
  if (!t) return std::unexpected(t.error());
  auto entries = platform_->engine()->readdir(t->root, t->id, Caller{pid_, 0, provider_});
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (auto& e : *entries) out.push_back(e.name);
  return out;
}

SysResult<FileStat> UserSession::stat(const std::filesystem::path& path) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  auto a = platform_->engine()->getattr(*t->root, t->id);
  if (!a) return std::unexpected(a.error());
  int64_t seconds = 0, nanos = 0;
  // FileStat carries whole seconds; the nanoseconds are dropped.
  timespec_from_filetime(a->write, &seconds, &nanos);
  return FileStat{a->is_dir, a->size, a->mode, a->blocks, seconds};
}

SysResult<UserSession::OpenFile> UserSession::open(const std::filesystem::path& path, bool write) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  auto h = platform_->engine()->open_file(t->root, t->id, true, write, false, Caller{pid_, 0, provider_});
  if (!h) return std::unexpected(h.error());
  // The OpenFile shares the engine, so it can still release its handle after the session is gone.
  return OpenFile(platform_->engine(), std::move(*h));
}

SysResult<std::string> UserSession::read(const std::filesystem::path& path, uint64_t offset,
                                         uint64_t length) {
  auto f = open(path);
  if (!f) return std::unexpected(f.error());
  // The read finishes before `f` goes out of scope and its destructor releases the handle.
  return f->read(offset, length);
}

SysResult<void> UserSession::write(const std::filesystem::path& path, uint64_t offset,
                                   std::string_view data) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  auto& engine = *platform_->engine();
  auto h = engine.open_file(t->root, t->id, false, true, false, Caller{pid_, 0, provider_});
  if (!h) return std::unexpected(h.error());
  auto r = engine.write(**h, offset, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, nullptr);
  // Released before the result is checked, so a failed write gives its handle back too.
  engine.release(std::move(*h));
  if (!r) return std::unexpected(r.error());
  return {};
}

// Makes the file, then writes `data` from offset 0 through the handle that create() returned, so
// no second open is needed.
SysResult<void> UserSession::create(const std::filesystem::path& path, std::string_view data) {
  auto t = resolve(path, true);
  if (!t) return std::unexpected(t.error());
  auto& engine = *platform_->engine();
  auto c = engine.create(t->root, t->id, t->name, 0644, Caller{pid_, 0, provider_});
  if (!c) return std::unexpected(c.error());
  auto r = engine.write(*c->second, 0, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, nullptr);
  // Gives back the one reference that creating the entry took, as mkdir() does. This and the
  // release come before the check of `r`, so that both also happen when the write fails.
  engine.forget(*t->root, c->first.id, 1);
  engine.release(std::move(c->second));
  if (!r) return std::unexpected(r.error());
  return {};
}

SysResult<void> UserSession::truncate(const std::filesystem::path& path, uint64_t size) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  SetAttr set;
  // Only the size is set; the other attributes stay unset in the request. chmod() and set_mtime()
  // use the same engine call.
  set.size = size;
  auto r = platform_->engine()->setattr(t->root, t->id, set, Caller{pid_, 0, provider_}, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

SysResult<void> UserSession::chmod(const std::filesystem::path& path, uint32_t mode) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  SetAttr set;
  set.mode = mode;
  auto r = platform_->engine()->setattr(t->root, t->id, set, Caller{pid_, 0, provider_}, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

SysResult<void> UserSession::set_mtime(const std::filesystem::path& path, int64_t seconds) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  SetAttr set;
  // Sets the access time along with the write time, both to the full second.
  set.access = set.write = filetime_from_timespec(seconds, 0);
  auto r = platform_->engine()->setattr(t->root, t->id, set, Caller{pid_, 0, provider_}, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

SysResult<void> UserSession::remove(const std::filesystem::path& path) {
  auto t = resolve(path, true);
  if (!t) return std::unexpected(t.error());
  // The last argument tells unlink whether a folder is meant: false here, true in rmdir().
  return platform_->engine()->unlink(t->root, t->id, t->name, Caller{pid_, 0, provider_}, false);
}

SysResult<void> UserSession::rmdir(const std::filesystem::path& path) {
  auto t = resolve(path, true);
  if (!t) return std::unexpected(t.error());
  return platform_->engine()->unlink(t->root, t->id, t->name, Caller{pid_, 0, provider_}, true);
}

SysResult<void> UserSession::mkdir(const std::filesystem::path& path) {
  auto t = resolve(path, true);
  if (!t) return std::unexpected(t.error());
  auto r = platform_->engine()->mkdir(*t->root, t->id, t->name, 0755, Caller{pid_, 0, provider_});
  if (!r) return std::unexpected(r.error());
  platform_->engine()->forget(*t->root, r->id, 1);
  return {};
}

SysResult<void> UserSession::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto a = resolve(from, true);
  if (!a) return std::unexpected(a.error());
  auto b = resolve(to, true);
  if (!b) return std::unexpected(b.error());
  // An entry cannot move between roots. EXDEV is what rename(2) gives across file systems, so
  // callers that know it can copy and delete instead.
  if (a->root != b->root) return std::unexpected(EXDEV);
  return platform_->engine()->rename(a->root, a->id, a->name, b->id, b->name, false,
                                     Caller{pid_, 0, provider_});
}

SysResult<std::string> UserSession::getxattr(const std::filesystem::path& path, std::string_view name) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  // The extended attribute calls take no Caller: pid and provider flag count only while the path
  // is resolved.
  return platform_->engine()->getxattr(*t->root, t->id, name);
}

SysResult<void> UserSession::setxattr(const std::filesystem::path& path, std::string_view name,
                                      std::string_view value) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  return platform_->engine()->setxattr(*t->root, t->id, name, value);
}

SysResult<void> UserSession::removexattr(const std::filesystem::path& path, std::string_view name) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  return platform_->engine()->removexattr(*t->root, t->id, name);
}

SysResult<std::vector<std::string>> UserSession::listxattr(const std::filesystem::path& path) {
  auto t = resolve(path, false);
  if (!t) return std::unexpected(t.error());
  return platform_->engine()->listxattr(*t->root, t->id);
}

UserSession::OpenFile::OpenFile(std::shared_ptr<Engine> engine, std::unique_ptr<UserHandle> handle)
    : engine_(std::move(engine)), handle_(std::move(handle)) {}
UserSession::OpenFile::OpenFile(OpenFile&&) noexcept = default;
UserSession::OpenFile& UserSession::OpenFile::operator=(OpenFile&&) noexcept = default;
UserSession::OpenFile::~OpenFile() {
  // Moving from an OpenFile leaves its pointers empty, so the test keeps the handle from being
  // released twice.
  if (engine_ && handle_) engine_->release(std::move(handle_));
}

SysResult<void> UserSession::OpenFile::sync() {
  return engine_->fsync(*handle_);
}

SysResult<void> UserSession::OpenFile::write(uint64_t offset, std::string_view data) {
  auto r =
      engine_->write(*handle_, offset, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

SysResult<std::string> UserSession::OpenFile::read(uint64_t offset, uint64_t length) {
  std::string out;
  while (length > 0) {
    auto span =
        engine_->read(*handle_, offset, static_cast<size_t>(std::min<uint64_t>(length, 1u << 20)), nullptr);
    if (!span) return std::unexpected(span.error());
    // Nothing more to read: the result is shorter than asked, or empty, and not an error.
    if (span->length == 0) break;
    size_t old = out.size();
    out.resize(old + span->length);
    auto got = span->backing->file.read_full_at(
        span->offset, std::span(reinterpret_cast<uint8_t*>(out.data()) + old, span->length));
    if (!got) return std::unexpected(got.error().code);
    // The string has already grown by the full span, so a short read would leave zero bytes in it
    // that are not file data.
    if (*got != span->length) return std::unexpected(EIO);
    offset += span->length;
    // Relies on the engine never returning a span longer than asked, as `length` is unsigned and
    // would wrap.
    length -= span->length;
  }
  return out;
}

}  // namespace rovuvirod::platform::cloudfiles
