// The file layer: owned file handles, the calls made on them and on paths,
// and whole-file reads and writes that are never seen half done.
//
// File owns one open file of the operating system (a descriptor on Linux, a
// HANDLE on Windows) and closes it when destroyed; it is move-only. Its calls
// report what the system said as an OsError (the system's code, its kind and
// its text); callers say what they were doing with in_context(). Interrupted
// calls are repeated, so no caller sees EINTR. Positional reads and writes
// leave the file position alone.
//
// Every system call below goes through one table (file_syscalls.h) that tests
// replace to count calls or to fail the Nth.
//
// On Linux nothing stops another process from writing or renaming a file
// while it is open (there are no share modes); callers that must see a stable
// file check its identity (FileInfo's volume, index, size and last write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::file {

// The operating system's name for an open file: a descriptor on Linux, a
// HANDLE on Windows.
enum class NativeFile : std::intptr_t { none = -1 };

// A failed system call, as the system reported it.
struct OsError {
  int code = 0;  // errno on Linux

  common::ErrorKind kind() const { return common::kind_from_errno(code); }
  // "<system message> (os error <code>)"
  std::string text() const;
  // The kind and the text.
  common::Error error() const;
  // The kind and "<what>: <text>".
  common::Error error(std::string_view what) const;

  friend bool operator==(const OsError&, const OsError&) = default;
};

template <class T>
using OsResult = std::expected<T, OsError>;

// A failed call's error said as "<what>: <text>"; a value passes through.
template <class T>
common::Result<T> in_context(OsResult<T> result, std::string_view what) {
  if (!result) return std::unexpected(result.error().error(what));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// How a file is opened; combine with |. Without read or write it is opened
// for reading.
enum class Open : uint32_t {
  read = 1u << 0,
  write = 1u << 1,
  create = 1u << 2,       // create the file when it is missing
  exclusive = 1u << 3,    // with create: fail when it exists
  truncate = 1u << 4,     // empty it
  no_follow = 1u << 5,    // fail when the last component is a symbolic link
  directory = 1u << 6,    // fail unless it is a folder
  nonblocking = 1u << 7,  // never wait (a FIFO without a writer); see File::set_blocking
  path_only = 1u << 8,    // name the file without access to its content (folders walked through)
};
constexpr Open operator|(Open a, Open b) {
  return static_cast<Open>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool has(Open set, Open flag) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(flag)) != 0;
}

// Who may use what is created. Modes are set at creation, narrowed by the
// umask as usual, and never widened afterwards.
enum class FileAccess : uint8_t {
  owner_only,       // 0600 files, 0700 folders
  shared,           // 0644 files, 0755 folders
  process_default,  // 0666 files, 0777 folders: what the umask leaves
};
uint32_t file_mode(FileAccess access);
uint32_t folder_mode(FileAccess access);

enum class FileKind : uint8_t { regular, directory, symlink, other };

// What the file system says about a file.
struct FileInfo {
  FileKind kind = FileKind::other;
  uint64_t size = 0;
  uint64_t links = 0;
  uint64_t volume = 0;  // with index, names the file on this machine
  uint64_t index = 0;
  int64_t modified_seconds = 0;  // the last write, since the Unix epoch
  uint32_t modified_nanoseconds = 0;
  int64_t accessed_seconds = 0;  // the last read
  uint32_t accessed_nanoseconds = 0;
  int64_t changed_seconds = 0;  // the last change of content or attributes
  uint32_t changed_nanoseconds = 0;
  uint32_t mode = 0;       // the permission bits (07777 on Linux)
  uint32_t owner = 0;      // the owning user (uid on Linux)
  uint64_t allocated = 0;  // bytes the file system holds for it (less than size when sparse)
};

// `data` and `hole` find the next offset at or after the one given that holds
// data, or lies in a hole (the end of the file counts as one).
enum class Whence : uint8_t { start, current, end, data, hole };

// A point in time since the Unix epoch.
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};
// The times set on a file; one left out keeps its value.
struct FileTimes {
  std::optional<Timestamp> accessed;
  std::optional<Timestamp> modified;
};

// What a rename does to a name that exists at the target.
enum class RenameHow : uint8_t {
  replace,
  no_replace,  // fail with EEXIST
  exchange,    // swap the two (both must exist)
};

// The space of the file system that holds a file.
struct SpaceInfo {
  uint64_t total = 0;
  uint64_t available = 0;  // to an unprivileged user
};

// A lock on a whole file, held by the open file (not by the process or the
// thread) until unlocked or closed. On Linux it is advisory (flock): only
// others who lock too are kept out, and it is not taken over NFS by every
// server. On Windows a lock (LockFileEx) also stops reads and writes.
enum class LockKind : uint8_t { shared, exclusive };

// A run of a file's bytes as the file system stores it.
struct Extent {
  uint64_t offset = 0;  // in the file
  uint64_t length = 0;
  bool shared = false;  // its blocks are shared with another file (a clone)

  friend bool operator==(const Extent&, const Extent&) = default;
};

// A name in a folder.
struct DirEntry {
  std::string name;
  FileKind kind = FileKind::other;  // a symbolic link is itself, not its target

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

class File {
 public:
  File() = default;
  // Takes ownership of `native`.
  explicit File(NativeFile native) : native_(native) {}
  File(File&& other) noexcept : native_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file; a failure there goes unreported (see close()).
  ~File() { reset(); }

  static OsResult<File> open(const std::filesystem::path& path, Open how,
                             FileAccess access = FileAccess::owner_only);
  // `path` taken relative to the open folder `dir`. A created file gets
  // `mode`, narrowed by the umask.
  static OsResult<File> open_at(const File& dir, const std::filesystem::path& path, Open how,
                                uint32_t mode = 0600);
  // Creates a new file at `path` (it must not exist) without following a
  // symbolic link anywhere on the path. Before Linux 5.6 this walks the
  // folders one at a time, refusing links, so a link swapped in during the
  // walk is still refused.
  static OsResult<File> create_no_symlinks(const std::filesystem::path& path, FileAccess access);

  bool valid() const { return native_ != NativeFile::none; }
  NativeFile native() const { return native_; }
  // Gives up ownership without closing.
  NativeFile release() { return std::exchange(native_, NativeFile::none); }
  // Closes now (nothing when not valid), ignoring the outcome.
  void reset();
  // Closes now and reports the outcome. The handle is released either way,
  // and an interrupted close counts as done (Linux releases the descriptor).
  OsResult<void> close();

  // One read at the file position; 0 at the end.
  OsResult<size_t> read(std::span<uint8_t> out) const;
  // One read at `offset`; 0 at the end.
  OsResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const;
  // Reads until `out` is full or the file ends; the count read.
  OsResult<size_t> read_full_at(uint64_t offset, std::span<uint8_t> out) const;
  // One write at `offset`; the count written.
  OsResult<size_t> write_at(uint64_t offset, std::span<const uint8_t> in) const;
  // Writes until all is written or a write takes nothing; the count written.
  OsResult<size_t> write_full_at(uint64_t offset, std::span<const uint8_t> in) const;
  // The pieces one after the other from `offset`, in as few calls as may be;
  // stops like the one above.
  OsResult<size_t> write_full_at(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const;
  // Moves the file position; the new position.
  OsResult<uint64_t> seek(Whence whence, int64_t offset) const;
  // Flushes the file's content and metadata to the disk.
  OsResult<void> sync() const;
  // Flushes the content and what is needed to read it back (its length), not
  // its times.
  OsResult<void> sync_data() const;
  // Cuts or extends (with zero bytes) the file to `length`.
  OsResult<void> set_len(uint64_t length) const;
  OsResult<FileInfo> info() const;
  // Sets the permission bits (07777 on Linux), exactly.
  OsResult<void> set_mode(uint32_t mode) const;
  OsResult<void> set_times(const FileTimes& times) const;
  // Frees the blocks of [offset, offset + length), which read as zeros from
  // then on; the length of the file stays. EOPNOTSUPP where the file system
  // cannot.
  OsResult<void> punch_hole(uint64_t offset, uint64_t length) const;
  // The space of the file system the file lies on.
  OsResult<SpaceInfo> space() const;
  // Makes this file a copy-on-write clone of `source` where the file system
  // can (Linux FICLONE); EOPNOTSUPP or EXDEV (Linux) where it cannot.
  OsResult<void> clone_from(const File& source) const;
  // Where the file's bytes lie (Linux FIEMAP), flushing them first; in
  // offset order. EOPNOTSUPP or ENOTTY (Linux) where the file system cannot
  // say.
  OsResult<std::vector<Extent>> extents() const;
  // Takes the lock, waiting while another holds it in a way that excludes it.
  OsResult<void> lock(LockKind kind) const;
  // Takes the lock, or fails with EWOULDBLOCK (Linux) at once when another
  // holds it.
  OsResult<void> try_lock(LockKind kind) const;
  OsResult<void> unlock() const;
  // Makes reads and writes wait again after an Open::nonblocking open.
  OsResult<void> set_blocking() const;
  // The absolute path the open file has now, symbolic links resolved.
  OsResult<std::string> final_path() const;

 private:
  NativeFile native_ = NativeFile::none;
};

// The length of an open file known only by its native name; safe in a
// signal handler (no allocation, no lock).
OsResult<void> set_len(NativeFile native, uint64_t length) noexcept;

// What the path names; `follow_links` false describes a symbolic link itself.
OsResult<FileInfo> path_info(const std::filesystem::path& path, bool follow_links = true);
// The target of the symbolic link `path`.
OsResult<std::string> read_link(const std::filesystem::path& path);
// Replaces what `to` names, if anything.
OsResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Fails with EEXIST when `to` exists. Where the file system cannot refuse in
// the rename itself (Linux: RENAME_NOREPLACE unsupported), a file is linked
// under the new name, which refuses an existing one too, and its old name
// removed; a folder then fails with EINVAL.
OsResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
OsResult<void> remove_file(const std::filesystem::path& path);
// Removes an empty folder.
OsResult<void> remove_dir(const std::filesystem::path& path);
OsResult<void> make_dir(const std::filesystem::path& path, FileAccess access);
// Sets the permission bits (07777 on Linux) of what `path` names, following
// a symbolic link.
OsResult<void> set_mode(const std::filesystem::path& path, uint32_t mode);
// The names in a folder, without "." and "..", in the order the file system
// gives them.
OsResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& path);

// The same calls on a `path` relative to the open folder `dir` ("." is the
// folder itself), so that the folder is reached even where something else is
// mounted over its path now. A symbolic link at the end of `path` is never
// followed (set_mode_at excepted: Linux cannot change a link's mode).
OsResult<FileInfo> path_info_at(const File& dir, const std::filesystem::path& path);
OsResult<void> remove_at(const File& dir, const std::filesystem::path& path, bool folder);
OsResult<void> make_dir_at(const File& dir, const std::filesystem::path& path, uint32_t mode);
OsResult<void> rename_at(const File& dir, const std::filesystem::path& from, const std::filesystem::path& to,
                         RenameHow how);
OsResult<void> link_at(const File& dir, const std::filesystem::path& from, const std::filesystem::path& to);
OsResult<void> set_mode_at(const File& dir, const std::filesystem::path& path, uint32_t mode);
OsResult<void> set_times_at(const File& dir, const std::filesystem::path& path, const FileTimes& times);
OsResult<std::vector<DirEntry>> list_dir_at(const File& dir, const std::filesystem::path& path);

// Extended attributes of the file `path` names; a symbolic link is not
// followed. A missing attribute fails with ENODATA (Linux).
OsResult<std::string> get_xattr(const std::filesystem::path& path, std::string_view name);
OsResult<void> set_xattr(const std::filesystem::path& path, std::string_view name, std::string_view value);

// A new file in `dir` named "<prefix>.tmp-" and 16 hexadecimal digits,
// created exclusively with the access asked. The caller removes it.
struct TempFile {
  File file;
  std::filesystem::path path;
};
OsResult<TempFile> create_temp(const std::filesystem::path& dir, std::string_view prefix,
                               FileAccess access = FileAccess::owner_only);

// A temporary as create_temp makes it, held under an exclusive lock for as
// long as its file stays open, so that remove_stale_temps knows it is still
// being written.
OsResult<TempFile> create_locked_temp(const std::filesystem::path& dir, std::string_view prefix,
                                      FileAccess access = FileAccess::owner_only);
// Removes the temporaries of `prefix` in `dir` that no one holds locked: what
// a writer killed before its rename left behind. The count removed.
OsResult<uint64_t> remove_stale_temps(const std::filesystem::path& dir, std::string_view prefix);

// Removes `path` and, when it is a folder, everything in it; a symbolic link
// is removed as itself, never followed. A missing path is no failure. The
// count of names removed.
common::Result<uint64_t> remove_tree(const std::filesystem::path& path);

// Flushes a folder's entries (a rename or a creation in it) to the disk.
common::Status sync_folder(const std::filesystem::path& dir);

// What write_file_atomic does when the target exists.
enum class Existing : uint8_t {
  replace,
  keep,  // fail with ErrorKind::already_exists and leave it
};

// Replaces `path`'s content with `bytes`: writes a temporary sibling in the
// same folder (created exclusively with the access asked), flushes it,
// renames it over the target and flushes the folder. A failure before the
// rename removes the sibling and leaves the old file (or its absence)
// untouched; a failure of the folder's flush is reported although the new
// content is in place (it may not survive a power cut). The error's message
// names the step and the path; `os_code`, when given, receives the system's
// code of a failed call (0 for none).
common::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 FileAccess access = FileAccess::owner_only,
                                 Existing existing = Existing::replace, int* os_code = nullptr);

// Reads a whole file of at most `max_bytes` bytes; a larger one is refused
// with ErrorKind::resource_exhausted.
common::Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes);

// Creates `path` and its missing parents as folders with the access asked;
// folders that exist are left as they are. Fails when `path` exists and is
// not a folder. `os_code`, when given, receives the system's code of a
// failure (ENOTDIR on Linux for one that is not a folder).
common::Status create_dirs(const std::filesystem::path& path, FileAccess access = FileAccess::owner_only,
                           int* os_code = nullptr);

}  // namespace rovuvirod::platform::file
