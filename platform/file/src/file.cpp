// The file layer's logic above the system-call table: repeated interrupted
// calls, whole reads and writes, and the whole-file helpers.
#include "rovuvirod/platform/file.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "file_internal.h"
#include "rovuvirod/platform/file_syscalls.h"

namespace rovuvirod::platform::file {
namespace {

using common::ErrorKind;

std::unexpected<common::Error> fail_at(const OsError& error, std::string_view what,
                                       const std::filesystem::path& path) {
  return std::unexpected(error.error(std::string(what) + " " + path.string()));
}

std::unexpected<common::Error> fail_at(int code, std::string_view what, const std::filesystem::path& path) {
  return fail_at(OsError{code}, what, path);
}

// Moves `bytes` from `offset` by repeated calls of `step` until all are moved
// or a call moves nothing; the count moved.
template <class Byte, class Step>
OsResult<size_t> repeat_at(uint64_t offset, std::span<Byte> bytes, Step step) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t n = ROVU_TRY(step(offset + done, bytes.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace

std::string OsError::text() const {
  return common::os_text(code);
}

common::Error OsError::error() const {
  return common::Error{kind(), text()};
}

common::Error OsError::error(std::string_view what) const {
  return common::os_error(what, code);
}

namespace {

struct Modes {
  uint32_t file, folder;
};

constexpr Modes modes(FileAccess access) {
  switch (access) {
    case FileAccess::owner_only:
      return {0600, 0700};
    case FileAccess::shared:
      return {0644, 0755};
    case FileAccess::process_default:
      return {0666, 0777};
  }
  return {0600, 0700};
}

}  // namespace

uint32_t file_mode(FileAccess access) {
  return modes(access).file;
}

uint32_t folder_mode(FileAccess access) {
  return modes(access).folder;
}

// ---- File -------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    reset();
    native_ = other.release();
  }
  return *this;
}

void File::reset() {
  if (valid()) (void)syscalls().close(release());
}

OsResult<void> File::close() {
  if (!valid()) return {};
  auto closed = syscalls().close(release());
  if (!closed && closed.error().code == EINTR) return {};
  return closed;
}

OsResult<File> File::open(const std::filesystem::path& path, Open how, FileAccess access) {
  NativeFile native = ROVU_TRY(
      retry([&] { return syscalls().openat(NativeFile::none, path.c_str(), how, file_mode(access)); }));
  return File(native);
}

OsResult<size_t> File::read(std::span<uint8_t> out) const {
  return retry([&] { return syscalls().read(native_, out); });
}

OsResult<size_t> File::read_at(uint64_t offset, std::span<uint8_t> out) const {
  return retry([&] { return syscalls().pread(native_, out, offset); });
}

OsResult<size_t> File::read_full_at(uint64_t offset, std::span<uint8_t> out) const {
  return repeat_at(offset, out, [&](uint64_t at, std::span<uint8_t> rest) { return read_at(at, rest); });
}

OsResult<size_t> File::write_at(uint64_t offset, std::span<const uint8_t> in) const {
  return retry([&] { return syscalls().pwrite(native_, in, offset); });
}

OsResult<size_t> File::write_full_at(uint64_t offset, std::span<const uint8_t> in) const {
  return repeat_at(offset, in,
                   [&](uint64_t at, std::span<const uint8_t> rest) { return write_at(at, rest); });
}

OsResult<size_t> File::write_full_at(uint64_t offset,
                                     std::span<const std::span<const uint8_t>> pieces) const {
  constexpr size_t kMaxPieces = 64;
  size_t written = 0;
  size_t piece = 0, skip = 0;  // the next byte: pieces[piece][skip]
  while (piece < pieces.size()) {
    std::array<std::span<const uint8_t>, kMaxPieces> batch;
    size_t count = 0;
    for (size_t i = piece, from = skip; i < pieces.size() && count < kMaxPieces; ++i, from = 0)
      batch[count++] = pieces[i].subspan(from);
    size_t n = ROVU_TRY(retry([&] {
      return syscalls().pwritev(native_, std::span<const std::span<const uint8_t>>(batch.data(), count),
                                offset + written);
    }));
    written += n;
    // Step over what was written, and over empty pieces.
    for (size_t left = n; piece < pieces.size(); ++piece, skip = 0) {
      size_t rest = pieces[piece].size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
    }
    if (n == 0) break;
  }
  return written;
}

OsResult<uint64_t> File::seek(Whence whence, int64_t offset) const {
  return retry([&] { return syscalls().lseek(native_, offset, whence); });
}

OsResult<void> File::sync() const {
  return retry([&] { return syscalls().fsync(native_); });
}

OsResult<void> File::set_len(uint64_t length) const {
  return file::set_len(native_, length);
}

OsResult<FileInfo> File::info() const {
  return retry([&] { return syscalls().fstat(native_); });
}

OsResult<void> File::clone_from(const File& source) const {
  return retry([&] { return syscalls().ficlone(native_, source.native_); });
}

OsResult<void> File::set_blocking() const {
  return retry([&] { return syscalls().set_blocking(native_); });
}

OsResult<void> set_len(NativeFile native, uint64_t length) noexcept {
  return retry([&] { return syscalls().ftruncate(native, length); });
}

// ---- Paths ------------------------------------------------------------------

OsResult<FileInfo> path_info(const std::filesystem::path& path, bool follow_links) {
  return retry([&] { return syscalls().fstatat(NativeFile::none, path.c_str(), follow_links); });
}

OsResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return retry([&] { return syscalls().rename(from.c_str(), to.c_str()); });
}

OsResult<void> remove_file(const std::filesystem::path& path) {
  return retry([&] { return syscalls().unlink(path.c_str()); });
}

OsResult<void> make_dir(const std::filesystem::path& path, FileAccess access) {
  return retry([&] { return syscalls().mkdir(path.c_str(), folder_mode(access)); });
}

// ---- Whole files ------------------------------------------------------------

namespace {

common::Status sync_folder(const std::filesystem::path& dir) {
  auto folder = File::open(dir, Open::read | Open::directory);
  if (!folder) return fail_at(folder.error(), "open folder", dir);
  if (auto synced = folder->sync(); !synced) return fail_at(synced.error(), "fsync folder", dir);
  if (auto closed = folder->close(); !closed) return fail_at(closed.error(), "close folder", dir);
  return {};
}

// Writes, flushes and closes the temporary file; the caller removes it on failure.
common::Status fill(File file, const std::filesystem::path& temp, std::string_view bytes) {
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto written = file.write_full_at(0, in);
  if (!written) return fail_at(written.error(), "write", temp);
  if (*written != in.size()) return fail_at(EIO, "write", temp);
  if (auto synced = file.sync(); !synced) return fail_at(synced.error(), "fsync", temp);
  if (auto closed = file.close(); !closed) return fail_at(closed.error(), "close", temp);
  return {};
}

}  // namespace

common::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 FileAccess access) {
  if (!path.has_filename())
    return common::fail(ErrorKind::invalid_argument, "no file name in " + path.string());
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  std::filesystem::path temp;
  OsResult<File> created = std::unexpected(OsError{EEXIST});
  for (int attempt = 0; attempt < 8 && !created; ++attempt) {
    temp = dir / ("." + path.filename().string() + unique_suffix());
    created = File::open(temp, Open::write | Open::create | Open::exclusive | Open::no_follow, access);
    if (!created && created.error().code != EEXIST) break;
  }
  if (!created) return fail_at(created.error(), "create", temp);

  common::Status written = fill(std::move(*created), temp, bytes);
  if (written) {
    if (auto renamed = rename_file(temp, path); !renamed)
      written = fail_at(renamed.error(), "rename onto", path);
  }
  if (!written) {
    (void)remove_file(temp);
    return written;
  }
  return sync_folder(dir);
}

common::Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes) {
  auto opened = File::open(path, Open::read);
  if (!opened) return fail_at(opened.error(), "open", path);
  const File& file = *opened;
  auto info = file.info();
  if (!info) return fail_at(info.error(), "stat", path);
  if (info->kind == FileKind::directory) return fail_at(EISDIR, "read", path);
  auto too_large = [&] {
    return common::fail(ErrorKind::resource_exhausted,
                        path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  };
  const bool regular = info->kind == FileKind::regular;
  if (regular && info->size > max_bytes) return too_large();

  // The size may change while reading (or be unknown): read up to one byte past the cap.
  std::string out;
  out.resize(regular ? static_cast<size_t>(info->size) + 1 : 4096);
  size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (used > max_bytes) return too_large();
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    auto n = file.read(std::span(reinterpret_cast<uint8_t*>(out.data()) + used, out.size() - used));
    if (!n) return fail_at(n.error(), "read", path);
    if (*n == 0) break;
    used += *n;
  }
  if (used > max_bytes) return too_large();
  out.resize(used);
  return out;
}

common::Status create_dirs(const std::filesystem::path& path, FileAccess access) {
  std::filesystem::path built;
  for (const auto& part : path.lexically_normal()) {
    built /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    auto made = make_dir(built, access);
    if (made) continue;
    if (made.error().code != EEXIST) return fail_at(made.error(), "create folder", built);
    auto info = path_info(built);
    if (!info || info->kind != FileKind::directory) return fail_at(ENOTDIR, "create folder", built);
  }
  return {};
}

}  // namespace rovuvirod::platform::file
