// The update package unpacked beside the installed tree and swapped in.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/file_syscalls.h"
#include "rovuvirod/platform/install.h"

namespace rovuvirod::platform::install {
namespace {

namespace fs = std::filesystem;
using common::ErrorKind;
using common::fail;

// Gives the path without a trailing slash: "/opt/./App/" normalises to "/opt/App/", whose filename
// is empty, so its parent "/opt/App" is taken. Without this, sibling() would build names inside
// the tree.
fs::path normal(const fs::path& tree) {
  fs::path p = tree.lexically_normal();
  return p.filename().empty() ? p.parent_path() : p;
}

// "/opt/App" with ".new" gives "/opt/.App.new". The name stays in the tree's own parent folder
// because a rename cannot cross file systems.
fs::path sibling(const fs::path& tree, std::string_view suffix) {
  const fs::path t = normal(tree);
  return t.parent_path() / ("." + t.filename().string() + std::string(suffix));
}

using file::Syscalls;
using PathCall = file::OsResult<void> (*Syscalls::*)(const char*, const char*);

// One call of the file layer's table, repeated while interrupted.
file::OsResult<void> call(PathCall entry, const fs::path& a, const fs::path& b) {
  for (;;) {
    // `entry` only picks a member, and the table is asked for on each round, so a table
    // substituted by ScopedSyscalls is the one used.
    auto r = (file::syscalls().*entry)(a.c_str(), b.c_str());
    if (r || r.error().code != EINTR) return r;
  }
}

// A path that does not exist is no error to remove_all, so callers need not check first. Links in
// the tree are removed, not followed.
common::Status remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return fail(common::kind_from_errno(ec.value()), "remove " + p.string() + ": " + ec.message());
  return {};
}

bool is_regular(const fs::path& p) {
  auto info = file::path_info(p, false);
  return info && info->kind == file::FileKind::regular;
}

// A name inside the package: relative, without "..", "." only as a prefix.
std::optional<fs::path> inside(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  // Two results must be kept apart: an empty path is the package's root, nullopt is a refused
  // name. unpack() skips the first as an entry but refuses it as a link target.
  if (name.empty() || name == ".") return fs::path();  // the root itself
  // Tested after the "./" prefixes are gone, so ".//etc" is caught as "/etc".
  if (name.starts_with('/')) return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    // Refuses every "..", even one that would stay inside, such as "a/../b".
    if (part == ".." || part == "." || part.empty()) return std::nullopt;
    out /= part;
  }
  return out;
}

// Owns the reader and the disk writer, so each early return of unpack() releases both.
struct Archive {
  archive* in = archive_read_new();
  archive* out = archive_write_disk_new();
  ~Archive() {
    archive_read_free(in);
    archive_write_free(out);
  }
  std::string why(archive* a) const {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
  }
};

// Copies the entries one by one from the archive in memory to `dest`, which must exist already. An
// error stops at once and leaves what was written so far; install() removes it.
common::Status unpack(std::span<const uint8_t> package, const fs::path& dest) {
  Archive a;
  if (!a.in || !a.out) return fail(ErrorKind::resource_exhausted, "the archive reader could not be built");
  // Built-in decompressors only: never one that runs another program.
  archive_read_support_filter_gzip(a.in);
  archive_read_support_filter_xz(a.in);
  archive_read_support_filter_zstd(a.in);
  archive_read_support_format_tar(a.in);
  // Names are checked below and placed under `dest` (an absolute path
  // without links, so that nothing is written through a link of the package).
  archive_write_disk_set_options(a.out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(a.in, package.data(), package.size()) != ARCHIVE_OK)
    return fail(ErrorKind::invalid_argument, "the package is not a tar archive: " + a.why(a.in));
  uint64_t entries = 0, bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.in, &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is -20, so a mere warning goes on, while ARCHIVE_FAILED (-25) and ARCHIVE_FATAL
    // (-30) end the unpacking.
    if (r < ARCHIVE_WARN) return fail(ErrorKind::invalid_argument, "the package is damaged: " + a.why(a.in));
    if (++entries > kMaxEntries)
      return fail(ErrorKind::resource_exhausted, "the package holds too many files");
    const char* raw = archive_entry_pathname(entry);
    const auto name = inside(raw ? raw : "");
    if (!name)
      return fail(ErrorKind::invalid_argument,
                  std::string("the package names a file outside its tree: ") + (raw ? raw : ""));
    const auto type = archive_entry_filetype(entry);
    // A hard link is told by its link name, not by its file type, so it has to be asked for
    // separately.
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
      return fail(ErrorKind::invalid_argument,
                  "the package holds a file that is no file, folder or link: " + name->string());
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // A relative target starts from the link's own folder, so one without ".." can only lead
      // downwards: "lib/data.txt" passes, "../x" and "/etc/passwd" do not.
      if (!target || !inside(target) || inside(target)->empty())
        return fail(ErrorKind::invalid_argument,
                    "the package holds a link out of its tree: " + name->string());
    }
    // Skipping it also keeps the package's mode and time for the root from being applied to the
    // new folder.
    if (name->empty()) continue;  // the root: made already
    archive_entry_set_pathname(entry, (dest / *name).c_str());
    // No set-user-id, no write for others.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(a.out, entry) != ARCHIVE_OK)
      return fail(ErrorKind::io, "unpack " + name->string() + ": " + a.why(a.out));
    if (type == AE_IFREG) {
      // Counted by the sizes the entries declare (a sparse entry may be
      // larger than its data) and by the data that arrives.
      const la_int64_t declared = archive_entry_size(entry);
      // The sum cannot wrap: `bytes` is at most 8 GiB before each addition and a declared size is
      // below 2^63. After 5 GiB, an entry declaring 4 GiB is refused before its data is written.
      bytes += declared > 0 ? uint64_t(declared) : 0;
      if (bytes > kMaxUnpackedBytes)
        return fail(ErrorKind::resource_exhausted, "the package unpacks too large");
      uint64_t arrived = 0;
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int rr;
      while ((rr = archive_read_data_block(a.in, &block, &size, &offset)) == ARCHIVE_OK) {
        arrived += size;
        // An entry may not deliver more than it declared; otherwise a small declared size would
        // get past the total above.
        if (arrived > uint64_t(std::max<la_int64_t>(declared, 0)))
          return fail(ErrorKind::resource_exhausted, "the package unpacks too large");
        if (archive_write_data_block(a.out, block, size, offset) < ARCHIVE_OK)
          return fail(ErrorKind::io, "unpack " + name->string() + ": " + a.why(a.out));
      }
      // The loop has to end with ARCHIVE_EOF; here even a warning counts as damage, since the
      // file's data may be incomplete.
      if (rr != ARCHIVE_EOF)
        return fail(ErrorKind::invalid_argument, "the package is damaged: " + a.why(a.in));
    }
    if (archive_write_finish_entry(a.out) < ARCHIVE_OK)
      return fail(ErrorKind::io, "unpack " + name->string() + ": " + a.why(a.out));
  }
  // Closing applies the folder modes and times that libarchive put off, so it comes before the
  // sync. The destructor would drop its error.
  if (archive_write_close(a.out) != ARCHIVE_OK) return fail(ErrorKind::io, "unpack: " + a.why(a.out));
  return {};
}

// The unpacked bytes on the disk before the swap makes them the program.
common::Status sync_tree(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::os_error("open " + dir.string(), errno));
  // Flushes the whole file system that holds `dir`, so one descriptor covers every file of the
  // tree.
  const int rc = ::syncfs(fd);
  // Saved now because close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(common::os_error("sync " + dir.string(), err));
  return {};
}

std::unexpected<common::Error> failed(std::string_view what, const file::OsError& e) {
  return std::unexpected(e.error(what));
}

// tree <- fresh, the old tree to `previous`; on failure the tree is as it was.
common::Status swap(const fs::path& tree, const fs::path& fresh, const fs::path& previous) {
  // `previous` must be free, since a folder cannot be renamed onto one that has contents;
  // install() clears it beforehand.
  if (auto swapped = call(&Syscalls::exchange, tree, fresh); swapped) {
    // `fresh` holds the old tree now.
    if (auto kept = call(&Syscalls::rename, fresh, previous); !kept) {
      // A second exchange undoes the first, so `fresh` is the new tree again and install() can
      // delete it.
      if (auto back = call(&Syscalls::exchange, tree, fresh); !back)
        return failed("swap: put back " + fresh.string(), back.error());
      return failed("swap: keep " + previous.string(), kept.error());
    }
    return {};
  } else if (swapped.error().code != EINVAL && swapped.error().code != ENOSYS) {
    // An error such as EIO ends here with nothing moved; only EINVAL and ENOSYS go on to the
    // renames.
    return failed("swap " + tree.string(), swapped.error());
  }
  // No exchange on this file system: two renames, the first undone when the
  // second fails.
  if (auto moved = call(&Syscalls::rename, tree, previous); !moved)
    return failed("swap: move " + tree.string(), moved.error());
  if (auto placed = call(&Syscalls::rename, fresh, tree); !placed) {
    if (auto back = call(&Syscalls::rename, previous, tree); !back)
      return failed("swap: put back " + previous.string(), back.error());
    return failed("swap: place " + tree.string(), placed.error());
  }
  return {};
}

// After a swap: the previous tree back in place, the new one removed.
common::Status roll_back(const fs::path& tree, const fs::path& fresh, const fs::path& previous) {
  if (auto back = call(&Syscalls::exchange, tree, previous); !back) {
    if (back.error().code != EINVAL && back.error().code != ENOSYS)
      return failed("roll back " + tree.string(), back.error());
    // The new tree has to leave before the old one can take its name. `fresh` is free, as the swap
    // moved its contents away.
    if (auto out = call(&Syscalls::rename, tree, fresh); !out)
      return failed("roll back " + tree.string(), out.error());
    if (auto in = call(&Syscalls::rename, previous, tree); !in)
      return failed("roll back " + tree.string(), in.error());
    return remove_tree(fresh);
  }
  // After the exchange it is the new tree that stands at `previous`.
  return remove_tree(previous);
}

}  // namespace

fs::path new_tree_path(const fs::path& tree) {
  return sibling(tree, ".new");
}

// Derived from the tree's path alone, so the next process finds the old tree without any stored
// state.
fs::path previous_tree_path(const fs::path& tree) {
  return sibling(tree, ".previous");
}

common::Status install(const Options& o, std::span<const uint8_t> package) {
  const fs::path tree = normal(o.tree);
  // Comes before any removal, so a folder without the marker loses nothing beside it.
  if (!is_regular(tree / kTreeMarker))
    return fail(ErrorKind::unsupported,
                tree.string() + " is no installed tree (it lacks " + std::string(kTreeMarker) + ")");
  const fs::path fresh = new_tree_path(tree), previous = previous_tree_path(tree);
  ROVU_TRY(remove_tree(fresh));
  ROVU_TRY(remove_tree(previous));
  if (auto made = file::make_dir(fresh, file::FileAccess::shared); !made)
    return failed("unpack: create " + fresh.string(), made.error());
  std::error_code ec;
  // Resolves links in the folders above the tree, which ARCHIVE_EXTRACT_SECURE_SYMLINKS would
  // otherwise refuse. The folder has to exist first.
  const fs::path resolved = fs::canonical(fresh, ec);
  // `unpacked` carries the first error through the steps below; each runs only while it holds
  // success, so nothing is swapped in unchecked or unsynced.
  auto unpacked =
      ec ? fail(ErrorKind::io, "unpack: " + fresh.string() + ": " + ec.message()) : unpack(package, resolved);
  if (unpacked && !is_regular(fresh / kTreeMarker))
    unpacked = fail(ErrorKind::invalid_argument,
                    "the package is no installed tree (it lacks " + std::string(kTreeMarker) + ")");
  if (unpacked && (!is_regular(fresh / o.program) || ::access((fresh / o.program).c_str(), X_OK) != 0))
    unpacked = fail(ErrorKind::invalid_argument, "the package holds no program " + o.program);
  if (unpacked) unpacked = sync_tree(fresh);
  if (unpacked) unpacked = swap(tree, fresh, previous);
  if (!unpacked) {
    (void)remove_tree(fresh);
    return unpacked;
  }
  // Runs before the outcome of the hand-over is known, and a roll-back does not undo what it did.
  if (o.before_hand_over) o.before_hand_over();
  common::Status handed = o.hand_over ? o.hand_over(tree / o.program, o.args)
                                      : fail(ErrorKind::unsupported, "no hand-over in this build");
  // Not reached when exec_program succeeds, as this process is then replaced.
  if (handed) return {};  // the new program is in place; the caller goes on
  // When both fail, the caller gets the hand-over's error kind and both messages.
  if (auto back = roll_back(tree, fresh, previous); !back)
    return fail(handed.error().kind, handed.error().message + "; " + back.error().message);
  return handed;
}

// Without the marker nothing is removed. Otherwise both removals are tried, and the first failure
// is the one returned.
common::Status finish_at_start(const fs::path& tree) {
  if (!is_regular(normal(tree) / kTreeMarker)) return {};
  auto a = remove_tree(previous_tree_path(tree));
  auto b = remove_tree(new_tree_path(tree));
  return a ? b : a;
}

common::Status exec_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once `texts` is complete, since growing it could move the strings
  // they point into.
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  ::execv(texts[0].c_str(), argv.data());
  // execv returns only on failure, so reaching this line is itself the error.
  return std::unexpected(common::os_error("exec " + program.string(), errno));
}

}  // namespace rovuvirod::platform::install
