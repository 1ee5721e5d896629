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

// Puts the path behind the step, so the message reads "<what> <path>: <system text>", for example
// "open /a/b: ..." in read_file.
std::unexpected<common::Error> fail_at(const OsError& error, std::string_view what,
                                       const std::filesystem::path& path) {
  return std::unexpected(error.error(std::string(what) + " " + path.string()));
}

// For a code this layer picks itself instead of getting it from a call, such as the EISDIR of
// read_file.
std::unexpected<common::Error> fail_at(int code, std::string_view what, const std::filesystem::path& path) {
  return fail_at(OsError{code}, what, path);
}

// Moves `bytes` from `offset` by repeated calls of `step` until all are moved
// or a call moves nothing; the count moved.
template <class Byte, class Step>
OsResult<size_t> repeat_at(uint64_t offset, std::span<Byte> bytes, Step step) {
  size_t done = 0;
  while (done < bytes.size()) {
    // `step` may move less than asked. With 10 bytes at offset 100 and a first step of 4, the
    // second gets offset 104 and the 6 bytes left. A failing step returns its error, and the count
    // moved before it is lost to the caller.
    size_t n = ROVU_TRY(step(offset + done, bytes.subspan(done)));
    // Zero is the end of the file for a read, or a write that takes nothing. Without this exit the
    // same call would repeat forever. The caller sees it as a count below bytes.size().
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
  // A value outside the enumeration gets the narrowest modes.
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
  // Without this test a move onto itself would close the handle in reset() and then take none
  // back.
  if (this != &other) {
    reset();
    native_ = other.release();
  }
  return *this;
}

void File::reset() {
  // release() clears native_ before the close call runs, so a later reset() or the destructor
  // cannot close the same number again, which the system may have given to another file by then.
  if (valid()) (void)syscalls().close(release());
}

OsResult<void> File::close() {
  if (!valid()) return {};
  // Not passed through retry like the other calls: the descriptor is gone even after EINTR, and a
  // second close could hit a file that another thread has just opened under the same number.
  auto closed = syscalls().close(release());
  if (!closed && closed.error().code == EINTR) return {};
  return closed;
}

OsResult<File> File::open(const std::filesystem::path& path, Open how, FileAccess access) {
  NativeFile native = ROVU_TRY(
      retry([&] { return syscalls().openat(NativeFile::none, path.c_str(), how, file_mode(access)); }));
  return File(native);
}

OsResult<File> File::open_at(const File& dir, const std::filesystem::path& path, Open how, uint32_t mode) {
  // A `dir` that is not valid passes none, which the table takes as the current folder, so the
  // caller must hand in an open one. An absolute `path` does not use `dir`.
  NativeFile native =
      ROVU_TRY(retry([&] { return syscalls().openat(dir.native(), path.c_str(), how, mode); }));
  return File(native);
}

OsResult<size_t> File::read(std::span<uint8_t> out) const {
  return retry([&] { return syscalls().read(native_, out); });
}

OsResult<size_t> File::read_at(uint64_t offset, std::span<uint8_t> out) const {
  return retry([&] { return syscalls().pread(native_, out, offset); });
}

OsResult<size_t> File::read_full_at(uint64_t offset, std::span<uint8_t> out) const {
  // Each repeat goes through read_at, so interruptions are handled there. A count below out.size()
  // means the file ended first, not that something failed.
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
  // Bounds the array on the stack and stays below the 1024 pieces Linux takes in one call. Longer
  // lists go out in several batches.
  constexpr size_t kMaxPieces = 64;
  size_t written = 0;
  size_t piece = 0, skip = 0;  // the next byte: pieces[piece][skip]
  while (piece < pieces.size()) {
    std::array<std::span<const uint8_t>, kMaxPieces> batch;
    size_t count = 0;
    // Just the first piece of a batch can be partly written, so `from` starts at `skip` and drops
    // to 0 for the pieces after it.
    for (size_t i = piece, from = skip; i < pieces.size() && count < kMaxPieces; ++i, from = 0)
      batch[count++] = pieces[i].subspan(from);
    // The batch is built anew after a short write, and the offset moves on by the total written so
    // far, so no byte is sent twice or left out.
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

OsResult<void> File::sync_data() const {
  return retry([&] { return syscalls().fdatasync(native_); });
}

OsResult<void> File::set_mode(uint32_t mode) const {
  return retry([&] { return syscalls().fchmodat(native_, nullptr, mode); });
}

OsResult<void> File::set_times(const FileTimes& times) const {
  return retry([&] { return syscalls().utimensat(native_, nullptr, times); });
}

OsResult<void> File::punch_hole(uint64_t offset, uint64_t length) const {
  return retry([&] { return syscalls().punch_hole(native_, offset, length); });
}

OsResult<SpaceInfo> File::space() const {
  return retry([&] { return syscalls().fstatvfs(native_); });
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

OsResult<std::vector<Extent>> File::extents() const {
  std::vector<Extent> out;
  std::array<Extent, 256> batch;
  uint64_t start = 0;
  while (true) {
    // Cleared for each batch, so a value set by an earlier call cannot end the loop.
    bool last = false;
    size_t n = ROVU_TRY(retry([&] { return syscalls().fiemap(native_, start, batch, last); }));
    if (n == 0) break;
    out.insert(out.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    // Continues just past the last extent received: one at offset 8192 with length 4096 makes the
    // next start 12288. The index n - 1 is valid because n == 0 has left the loop above.
    start = batch[n - 1].offset + batch[n - 1].length;
    // A batch that is not full also ends the search, which saves a further call when `last` was
    // not reported.
    if (last || n < batch.size()) break;
  }
  return out;
}

OsResult<void> File::lock(LockKind kind) const {
  // A signal during the wait starts the wait again, so a signal cannot be used to give up on the
  // lock; try_lock is the call that does not wait.
  return retry([&] { return syscalls().flock(native_, &kind, true); });
}

OsResult<void> File::try_lock(LockKind kind) const {
  return retry([&] { return syscalls().flock(native_, &kind, false); });
}

OsResult<void> File::unlock() const {
  // A null kind is what tells the table to unlock; `wait` plays no part then.
  return retry([&] { return syscalls().flock(native_, nullptr, true); });
}

OsResult<void> File::set_blocking() const {
  return retry([&] { return syscalls().set_blocking(native_); });
}

OsResult<void> set_len(NativeFile native, uint64_t length) noexcept {
  // Works on the bare native name and builds no File, so ownership stays with the caller and
  // nothing is closed here.
  return retry([&] { return syscalls().ftruncate(native, length); });
}

// ---- Paths ------------------------------------------------------------------

OsResult<FileInfo> path_info(const std::filesystem::path& path, bool follow_links) {
  return retry([&] { return syscalls().fstatat(NativeFile::none, path.c_str(), follow_links); });
}

OsResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return retry([&] { return syscalls().rename(from.c_str(), to.c_str()); });
}

OsResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto renamed = retry([&] { return syscalls().rename_noreplace(from.c_str(), to.c_str()); });
  // EINVAL and ENOSYS are the two codes that lead to the fallback. Success returns at once, and so
  // does a real refusal such as EEXIST.
  if (renamed || (renamed.error().code != EINVAL && renamed.error().code != ENOSYS)) return renamed;
  // The file system cannot refuse in the rename; a link refuses an existing name too.
  auto info = ROVU_TRY(path_info(from, false));
  // Folders cannot be hard linked, so the first failure is handed back as it came.
  if (info.kind == FileKind::directory) return renamed;
  // Between the link and the removal both names lead to the same file. If the removal fails, both
  // remain and its error is returned.
  ROVU_TRY(retry([&] { return syscalls().link(from.c_str(), to.c_str()); }));
  return remove_file(from);
}

OsResult<void> remove_file(const std::filesystem::path& path) {
  return retry([&] { return syscalls().unlinkat(NativeFile::none, path.c_str(), false); });
}

OsResult<void> remove_dir(const std::filesystem::path& path) {
  return retry([&] { return syscalls().unlinkat(NativeFile::none, path.c_str(), true); });
}

OsResult<void> set_mode(const std::filesystem::path& path, uint32_t mode) {
  return retry([&] { return syscalls().chmod(path.c_str(), mode); });
}

namespace {

// The entries of an open folder, "." and ".." left out; the kind of each
// that the listing did not say is asked of the file system.
OsResult<std::vector<DirEntry>> entries_of(const File& dir) {
  std::vector<DirEntry> out;
  std::array<DirEntry, 128> batch;
  while (true) {
    // The open folder keeps the position between calls, so each one continues after the last. A
    // folder already read to its end yields nothing more, which is why callers open a new one for
    // a listing.
    size_t n = ROVU_TRY(retry([&] { return syscalls().read_dir(dir.native(), batch); }));
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      DirEntry& e = batch[i];
      // Besides keeping the listing tidy, this protects empty_folder, which would otherwise
      // descend into the folder itself and its parent.
      if (e.name == "." || e.name == "..") continue;
      // `other` means both "not said" and a real FIFO, socket or device. The latter cost one more
      // call and come out as `other` again. Links are not followed, so a link to a folder is
      // reported as a symlink.
      if (e.kind == FileKind::other) {
        auto info = retry([&] { return syscalls().fstatat(dir.native(), e.name.c_str(), false); });
        if (info) {
          e.kind = info->kind;
        } else if (info.error().code != ENOENT) {  // gone meanwhile: left out
          return std::unexpected(info.error());
        } else {
          continue;
        }
      }
      // Moving the name out is fine because the next read_dir call fills the batch again from the
      // start.
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

OsResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path) {
  File dir = ROVU_TRY(File::open(path, Open::read | Open::directory));
  return entries_of(dir);
}

OsResult<FileInfo> path_info_at(const File& dir, const std::filesystem::path& path) {
  return retry([&] { return syscalls().fstatat(dir.native(), path.c_str(), false); });
}

OsResult<void> remove_at(const File& dir, const std::filesystem::path& path, bool folder) {
  // `folder` must match what the name is: the system refuses to unlink a folder, or to remove
  // anything else as one.
  return retry([&] { return syscalls().unlinkat(dir.native(), path.c_str(), folder); });
}

OsResult<void> make_dir_at(const File& dir, const std::filesystem::path& path, uint32_t mode) {
  return retry([&] { return syscalls().mkdirat(dir.native(), path.c_str(), mode); });
}

OsResult<void> rename_at(const File& dir, const std::filesystem::path& from, const std::filesystem::path& to,
                         RenameHow how) {
  return retry([&] { return syscalls().renameat(dir.native(), from.c_str(), to.c_str(), how); });
}

OsResult<void> link_at(const File& dir, const std::filesystem::path& from, const std::filesystem::path& to) {
  return retry([&] { return syscalls().linkat(dir.native(), from.c_str(), to.c_str()); });
}

OsResult<void> set_mode_at(const File& dir, const std::filesystem::path& path, uint32_t mode) {
  return retry([&] { return syscalls().fchmodat(dir.native(), path.c_str(), mode); });
}

OsResult<void> set_times_at(const File& dir, const std::filesystem::path& path, const FileTimes& times) {
  return retry([&] { return syscalls().utimensat(dir.native(), path.c_str(), times); });
}

OsResult<std::vector<DirEntry>> list_dir_at(const File& dir, const std::filesystem::path& path) {
  File folder = ROVU_TRY(File::open_at(dir, path, Open::read | Open::directory | Open::no_follow));
  return entries_of(folder);
}

OsResult<std::string> get_xattr(const std::filesystem::path& path, std::string_view name) {
  // The table takes a C string, and a string_view need not end in a zero byte.
  const std::string key(name);
  std::string value;
  while (true) {
    // Asks the size first; a value that grew meanwhile is asked for again.
    size_t size = ROVU_TRY(retry([&] { return syscalls().getxattr(path.c_str(), key.c_str(), {}); }));
    value.resize(size);
    // Must come before the second call, where an empty buffer would ask for the size again instead
    // of the value.
    if (size == 0) return value;
    // If the value had 10 bytes and grew to 20 before this call, ERANGE sends the loop back to ask
    // for the new size. If it shrank, the count returned cuts the buffer to fit.
    auto got = retry([&] { return syscalls().getxattr(path.c_str(), key.c_str(), value); });
    if (got) {
      value.resize(*got);
      return value;
    }
    if (got.error().code != ERANGE) return std::unexpected(got.error());
  }
}

OsResult<void> set_xattr(const std::filesystem::path& path, std::string_view name, std::string_view value) {
  const std::string key(name);
  return retry([&] { return syscalls().setxattr(path.c_str(), key.c_str(), value); });
}

OsResult<void> make_dir(const std::filesystem::path& path, FileAccess access) {
  return retry([&] { return syscalls().mkdir(path.c_str(), folder_mode(access)); });
}

// ---- Whole files ------------------------------------------------------------

namespace {

// The failure of a step on `path`, its system code kept for callers that ask.
std::unexpected<common::Error> failed_at(const OsError& error, std::string_view what,
                                         const std::filesystem::path& path, int* os_code) {
  // Written on failure alone, so a caller that wants 0 for success must set it beforehand, as
  // write_file_atomic does.
  if (os_code != nullptr) *os_code = error.code;
  return fail_at(error, what, path);
}

common::Status sync_folder_at(const std::filesystem::path& dir, int* os_code) {
  // A new or changed name is stored in the folder, and flushing the file does not flush that. On
  // an early return the destructor closes the folder.
  auto folder = File::open(dir, Open::read | Open::directory);
  if (!folder) return failed_at(folder.error(), "open folder", dir, os_code);
  if (auto synced = folder->sync(); !synced) return failed_at(synced.error(), "fsync folder", dir, os_code);
  if (auto closed = folder->close(); !closed) return failed_at(closed.error(), "close folder", dir, os_code);
  return {};
}

// create_temp, naming the last name tried.
OsResult<TempFile> create_temp_at(const std::filesystem::path& dir, std::string_view prefix,
                                  FileAccess access, std::filesystem::path& tried) {
  OsError error{EEXIST};
  // Another random name helps only against EEXIST; other failures, such as a missing folder or no
  // permission, end the loop at once. After eight taken names the caller gets EEXIST.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // `tried` is set before the open, so that even a failed creation can be reported with the name
    // it was for.
    tried = dir / (std::string(prefix) + unique_suffix());
    auto created = File::open(tried, Open::write | Open::create | Open::exclusive | Open::no_follow, access);
    if (created) return TempFile{std::move(*created), tried};
    error = created.error();
    if (error.code != EEXIST) break;
  }
  return std::unexpected(error);
}

}  // namespace

common::Status sync_folder(const std::filesystem::path& dir) {
  return sync_folder_at(dir, nullptr);
}

OsResult<TempFile> create_temp(const std::filesystem::path& dir, std::string_view prefix, FileAccess access) {
  std::filesystem::path tried;
  return create_temp_at(dir, prefix, access, tried);
}

OsResult<TempFile> create_locked_temp(const std::filesystem::path& dir, std::string_view prefix,
                                      FileAccess access) {
  for (;;) {
    auto temp = create_temp(dir, prefix, access);
    if (!temp) return temp;
    if (auto locked = temp->file.try_lock(LockKind::exclusive); !locked) {
      (void)remove_file(temp->path);
      return std::unexpected(locked.error());
    }
    // A sweep may have taken the name between its creation and the lock.
    auto info = temp->file.info();
    if (!info) {
      (void)remove_file(temp->path);
      return std::unexpected(info.error());
    }
    // A link count of 0 means the name was removed while the descriptor kept the file alive. The
    // lock would then guard a file nobody can rename into place, so the loop makes a new one.
    if (info->links > 0) return temp;
  }
}

// The lock is the sole sign of life here. A temporary from plain create_temp holds none and counts
// as stale even while being written, so use this for prefixes whose writers call
// create_locked_temp.
OsResult<uint64_t> remove_stale_temps(const std::filesystem::path& dir, std::string_view prefix) {
  auto entries = list_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  const std::string stem = std::string(prefix) + ".tmp-";
  uint64_t removed = 0;
  for (const DirEntry& e : *entries) {
    const std::string_view name = e.name;
    // For the prefix "x" the stem is "x.tmp-", 6 characters, so a name must have exactly 22. With
    // the digit check below, this keeps files that merely start alike from being removed.
    if (e.kind != FileKind::regular || name.size() != stem.size() + 16 || !name.starts_with(stem)) continue;
    if (name.substr(stem.size()).find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    auto held = File::open(dir / e.name, Open::read | Open::no_follow);
    // The lock is held until `held` goes out of scope, after the removal. A creator that gets its
    // lock later therefore finds a link count of 0 and starts over.
    if (!held || !held->try_lock(LockKind::exclusive)) continue;  // gone, or still being written
    // A name that cannot be removed is left uncounted and does not stop the sweep.
    if (remove_file(dir / e.name)) ++removed;
  }
  return removed;
}

namespace {

// Empties the open folder `dir` depth first,
// through descriptors, so a link swapped in for a folder is removed and
// never walked; `path` names it in errors.
common::Status empty_folder(const File& dir, const std::filesystem::path& path, uint64_t& removed) {
  // The whole listing is taken before anything is removed, so removals cannot disturb the reading
  // of the folder.
  auto entries = entries_of(dir);
  if (!entries) return fail_at(entries.error(), "list", path);
  for (const DirEntry& e : *entries) {
    const std::filesystem::path child = path / e.name;
    if (e.kind == FileKind::directory) {
      auto sub = retry([&] {
        return syscalls().openat(dir.native(), e.name.c_str(), Open::read | Open::directory | Open::no_follow,
                                 0);
      });
      if (sub) {
        // The subfolder must be emptied first, since the system removes only empty folders.
        // `removed` is shared by all levels, and one descriptor stays open per level of depth.
        ROVU_TRY(empty_folder(File(*sub), child, removed));
      } else if (sub.error().code != ENOENT && sub.error().code != ENOTDIR && sub.error().code != ELOOP) {
        return fail_at(sub.error(), "open folder", child);
      }
    }
    auto gone = retry(
        [&] { return syscalls().unlinkat(dir.native(), e.name.c_str(), e.kind == FileKind::directory); });
    // A name that someone else removed meanwhile is no failure, but it is not counted either.
    if (!gone && gone.error().code != ENOENT) return fail_at(gone.error(), "remove", child);
    if (gone) ++removed;
  }
  return {};
}

}  // namespace

common::Result<uint64_t> remove_tree(const std::filesystem::path& path) {
  auto info = path_info(path, false);
  if (!info) {
    if (info.error().code == ENOENT) return 0;
    return fail_at(info.error(), "remove", path);
  }
  uint64_t removed = 0;
  if (info->kind == FileKind::directory) {
    // If a link replaced the folder since the check above, this open fails and the error is
    // reported; the link's target is not touched.
    auto dir = File::open(path, Open::read | Open::directory | Open::no_follow);
    if (!dir) return fail_at(dir.error(), "open folder", path);
    ROVU_TRY(empty_folder(*dir, path, removed));
  }
  // The top goes last, once it is empty. A folder holding two files and a subfolder with one file
  // gives 2 + 1 + 1 + 1 = 5.
  auto gone = retry(
      [&] { return syscalls().unlinkat(NativeFile::none, path.c_str(), info->kind == FileKind::directory); });
  if (!gone && gone.error().code != ENOENT) return fail_at(gone.error(), "remove", path);
  if (gone) ++removed;
  return removed;
}

namespace {

// Writes, flushes and closes the temporary file; the caller removes it on failure.
common::Status fill(File file, const std::filesystem::path& temp, std::string_view bytes, int* os_code) {
  auto failed = [&](const OsError& error, std::string_view what) {
    return failed_at(error, what, temp, os_code);
  };
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  auto written = file.write_full_at(0, in);
  if (!written) return failed(written.error(), "write");
  // write_full_at reports a write that took nothing as a short count without an error. Left
  // unchecked, a cut file would be renamed over the good one.
  if (*written != in.size()) return failed(OsError{EIO}, "write");
  // Must precede the rename: otherwise a power cut could leave the new name in place with content
  // that had not reached the disk.
  if (auto synced = file.sync(); !synced) return failed(synced.error(), "fsync");
  // Some file systems, NFS among them, report a failed write only at the close, so the outcome is
  // checked while the old file is still in place.
  if (auto closed = file.close(); !closed) return failed(closed.error(), "close");
  return {};
}

}  // namespace

common::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FileAccess access,
                                 Existing existing, int* os_code) {
  // Set first, so that success and the refusal of a path without a file name both leave 0.
  if (os_code != nullptr) *os_code = 0;
  if (!path.has_filename())
    return common::fail(ErrorKind::invalid_argument, "no file name in " + path.string());
  // The temporary goes beside the target because a rename cannot cross file systems. A bare
  // "a.txt" has an empty parent, which becomes ".".
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  std::filesystem::path temp;
  // For "a.txt" the prefix is ".a.txt", which hides the temporary from ordinary listings.
  auto created = create_temp_at(dir, "." + path.filename().string(), access, temp);
  if (!created) return failed_at(created.error(), "create", temp, os_code);

  common::Status written = fill(std::move(created->file), temp, bytes, os_code);
  if (written) {
    auto renamed = existing == Existing::keep ? rename_no_replace(temp, path) : rename_file(temp, path);
    if (!renamed) written = failed_at(renamed.error(), "rename onto", path, os_code);
  }
  // Covers a failed fill and a failed rename alike. Past this block the temporary's name is gone,
  // so a failing folder flush has nothing to clean up.
  if (!written) {
    (void)remove_file(temp);
    return written;
  }
  return sync_folder_at(dir, os_code);
}

common::Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes) {
  auto opened = File::open(path, Open::read);
  if (!opened) return fail_at(opened.error(), "open", path);
  const File& file = *opened;
  auto info = file.info();
  if (!info) return fail_at(info.error(), "stat", path);
  // Linux lets a folder be opened for reading and fails at the first read; this gives that error
  // before a buffer is made.
  if (info->kind == FileKind::directory) return fail_at(EISDIR, "read", path);
  auto too_large = [&] {
    return common::fail(ErrorKind::resource_exhausted,
                        path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  };
  // The size is used for regular files alone; pipes and devices do not state how much they will
  // deliver.
  const bool regular = info->kind == FileKind::regular;
  if (regular && info->size > max_bytes) return too_large();

  // The size may change while reading (or be unknown): read up to one byte past the cap.
  std::string out;
  // The extra byte leaves room for the read that finds the end: a file of 100 bytes gets a buffer
  // of 101, and the second read returns 0 without growing it.
  out.resize(regular ? static_cast<size_t>(info->size) + 1 : 4096);
  size_t used = 0;
  while (true) {
    // Growing must come before the read, because a read into an empty span returns 0 and would
    // pass for the end of the file.
    if (used == out.size()) {
      if (used > max_bytes) return too_large();
      // With a cap of 5000 and a start of 4096, the buffer grows to 5001, not 8192. Filling that
      // last byte proves the content too large without reading the rest.
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    auto n = file.read(std::span(reinterpret_cast<uint8_t*>(out.data()) + used, out.size() - used));
    if (!n) return fail_at(n.error(), "read", path);
    if (*n == 0) break;
    used += *n;
  }
  // The first buffer can be larger than the cap: a pipe that delivers 300 bytes against a cap of
  // 100 fits in 4096 and is caught here.
  if (used > max_bytes) return too_large();
  out.resize(used);
  return out;
}

common::Status create_dirs(const std::filesystem::path& path, FileAccess access, int* os_code) {
  std::filesystem::path built;
  // The path is normalized as text first, so "a/b/../c" creates "a" and "a/c" but not "a/b".
  for (const auto& part : path.lexically_normal()) {
    built /= part;
    // These parts name folders that exist already, or, when empty, come from a trailing slash.
    // They are still added to `built`, so the parts after them land in the right place.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // Creating first and looking afterwards lets two processes build the same path at once: the
    // loser gets EEXIST and goes on.
    auto made = make_dir(built, access);
    if (made) continue;
    if (made.error().code != EEXIST) return failed_at(made.error(), "create folder", built, os_code);
    // Follows links, so a link to a folder will do as a parent. A link that leads nowhere fails
    // here and is reported as ENOTDIR.
    auto info = path_info(built);
    if (!info || info->kind != FileKind::directory)
      return failed_at(OsError{ENOTDIR}, "create folder", built, os_code);
  }
  return {};
}

}  // namespace rovuvirod::platform::file
