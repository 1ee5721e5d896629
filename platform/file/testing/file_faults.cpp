/*
 * Replaces the file layer's system-call table with one that counts calls, fails chosen ones with a
 * given error code and shortens reads and writes. Constructing ScopedFaults arms the shared state
 * and then installs the table; from there each entry asks fault() whether to fail and otherwise
 * forwards to the real table. The state is global because table entries are plain function
 * pointers with no room for a context, which is why only one ScopedFaults may exist at a time. The
 * call count and the first failed name can be read while the calls go on.
 */
#include "rovuvirod/platform/file_faults.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

namespace rovuvirod::platform::file {
namespace {

// `plan` is a plain value, written by arm() before the table goes in and only read afterwards; the
// two atomics change while calls run, possibly on several threads.
struct State {
  ScopedFaults::Plan plan;
  std::atomic<int> calls{0};
  // Points to a string literal from the table below, so nothing owns or frees it.
  std::atomic<const char*> failed{nullptr};
};
State g_state;
std::atomic<bool> g_active{false};

// Counts the call; the code it is to fail with, if it is.
std::optional<int> fault(const char* name) {
  // Numbers start at 1 and run over all entries together, not per kind of call. The atomic
  // increment gives each thread its own number.
  const int n = ++g_state.calls;
  const auto& plan = g_state.plan;
  // With fail_at 3, calls 1 and 2 pass and 3 fails; 4 passes again unless the plan is persistent,
  // in which case everything from 3 on fails. A fail_at of 0 only counts.
  if (plan.fail_at == 0 || n < plan.fail_at || (n > plan.fail_at && !plan.persistent)) return std::nullopt;
  const char* none = nullptr;
  // Succeeds only while the pointer is null, so under a persistent plan the first failure's name
  // stays.
  g_state.failed.compare_exchange_strong(none, name);
  return plan.error;
}

std::unexpected<OsError> failure(int code) {
  return std::unexpected(OsError{code});
}

const Syscalls& real() {
  return real_syscalls();
}

// Makes a transfer short as the system itself may: with max_transfer 10, a 4096-byte buffer is
// passed on as its first 10 bytes. T may be const, so reads and writes share it.
template <class T>
std::span<T> cut(std::span<T> bytes) {
  return bytes.first(std::min(bytes.size(), g_state.plan.max_transfer));
}

// Filled by position in the order of Syscalls, like the real table, and each name must match its
// slot, since failed_call() reports it. Except in close, the fault is decided before the real
// call, so an injected failure leaves the system untouched.
const Syscalls kFaulty = {
    [](NativeFile dir, const char* path, Open how, uint32_t mode) -> OsResult<NativeFile> {
      if (auto code = fault("openat")) return failure(*code);
      return real().openat(dir, path, how, mode);
    },
    [](const char* path, Open how, uint32_t mode) -> OsResult<NativeFile> {
      // Failing this one with ENOSYS sends create_no_symlinks into its folder walk, even on a
      // kernel that has openat2.
      if (auto code = fault("openat2")) return failure(*code);
      return real().openat2(path, how, mode);
    },
    [](NativeFile file) -> OsResult<void> {
      // Linux releases the descriptor whatever close reports.
      auto closed = real().close(file);
      // Asked after the real close, so an injected failure does not leave the descriptor open.
      if (auto code = fault("close")) return failure(*code);
      return closed;
    },
    [](NativeFile file, std::span<uint8_t> out) -> OsResult<size_t> {
      if (auto code = fault("read")) return failure(*code);
      return real().read(file, cut(out));
    },
    [](NativeFile file, std::span<uint8_t> out, uint64_t offset) -> OsResult<size_t> {
      if (auto code = fault("pread")) return failure(*code);
      return real().pread(file, cut(out), offset);
    },
    [](NativeFile file, std::span<const uint8_t> in, uint64_t offset) -> OsResult<size_t> {
      if (auto code = fault("pwrite")) return failure(*code);
      return real().pwrite(file, cut(in), offset);
    },
    [](NativeFile file, std::span<const std::span<const uint8_t>> pieces,
       uint64_t offset) -> OsResult<size_t> {
      if (auto code = fault("pwritev")) return failure(*code);
      // Room for 64 pieces, as many as the real pwritev takes in one call.
      std::array<std::span<const uint8_t>, 64> kept;
      // The limit covers all pieces together: with max_transfer 10, pieces of 6 and 8 bytes go on
      // as 6 and 4, and `left` reaches 0.
      size_t count = 0, left = g_state.plan.max_transfer;
      for (auto piece : pieces) {
        if (count == kept.size() || left == 0) break;
        kept[count++] = piece.first(std::min(piece.size(), left));
        left -= kept[count - 1].size();
      }
      return real().pwritev(file, std::span<const std::span<const uint8_t>>(kept.data(), count), offset);
    },
    [](NativeFile file, int64_t offset, Whence whence) -> OsResult<uint64_t> {
      if (auto code = fault("lseek")) return failure(*code);
      return real().lseek(file, offset, whence);
    },
    [](NativeFile file) -> OsResult<void> {
      if (auto code = fault("fsync")) return failure(*code);
      return real().fsync(file);
    },
    [](NativeFile file, uint64_t length) -> OsResult<void> {
      if (auto code = fault("ftruncate")) return failure(*code);
      return real().ftruncate(file, length);
    },
    [](NativeFile file) -> OsResult<FileInfo> {
      if (auto code = fault("fstat")) return failure(*code);
      return real().fstat(file);
    },
    [](NativeFile dir, const char* path, bool follow_links) -> OsResult<FileInfo> {
      if (auto code = fault("fstatat")) return failure(*code);
      return real().fstatat(dir, path, follow_links);
    },
    [](NativeFile file) -> OsResult<void> {
      if (auto code = fault("set_blocking")) return failure(*code);
      return real().set_blocking(file);
    },
    [](const char* path, std::span<char> out) -> OsResult<size_t> {
      if (auto code = fault("readlink")) return failure(*code);
      // Not shortened: read_link takes a count below the buffer's size as the whole target, so a
      // cut one would pass for complete.
      return real().readlink(path, out);
    },
    [](const char* from, const char* to) -> OsResult<void> {
      if (auto code = fault("rename")) return failure(*code);
      return real().rename(from, to);
    },
    [](NativeFile dir, const char* path, bool folder) -> OsResult<void> {
      if (auto code = fault("unlinkat")) return failure(*code);
      return real().unlinkat(dir, path, folder);
    },
    [](const char* path, uint32_t mode) -> OsResult<void> {
      if (auto code = fault("mkdir")) return failure(*code);
      return real().mkdir(path, mode);
    },
    [](NativeFile dst, NativeFile src) -> OsResult<void> {
      if (auto code = fault("ficlone")) return failure(*code);
      return real().ficlone(dst, src);
    },
    [](const char* a, const char* b) -> OsResult<void> {
      if (auto code = fault("exchange")) return failure(*code);
      return real().exchange(a, b);
    },
    [](const char* from, const char* to) -> OsResult<void> {
      if (auto code = fault("rename_noreplace")) return failure(*code);
      return real().rename_noreplace(from, to);
    },
    [](const char* from, const char* to) -> OsResult<void> {
      if (auto code = fault("link")) return failure(*code);
      return real().link(from, to);
    },
    [](const char* path, uint32_t mode) -> OsResult<void> {
      if (auto code = fault("chmod")) return failure(*code);
      return real().chmod(path, mode);
    },
    [](NativeFile file, const LockKind* kind, bool wait) -> OsResult<void> {
      if (auto code = fault("flock")) return failure(*code);
      return real().flock(file, kind, wait);
    },
    [](NativeFile dir, std::span<DirEntry> out) -> OsResult<size_t> {
      if (auto code = fault("read_dir")) return failure(*code);
      return real().read_dir(dir, out);
    },
    [](NativeFile file, uint64_t start, std::span<Extent> out, bool& last) -> OsResult<size_t> {
      // Returns without touching `last`, just as the real call does when it fails.
      if (auto code = fault("fiemap")) return failure(*code);
      return real().fiemap(file, start, out, last);
    },
    [](const char* path, const char* name, std::span<char> out) -> OsResult<size_t> {
      if (auto code = fault("getxattr")) return failure(*code);
      return real().getxattr(path, name, out);
    },
    [](const char* path, const char* name, std::span<const char> value) -> OsResult<void> {
      if (auto code = fault("setxattr")) return failure(*code);
      return real().setxattr(path, name, value);
    },
    [](NativeFile dir, const char* path, uint32_t mode) -> OsResult<void> {
      if (auto code = fault("mkdirat")) return failure(*code);
      return real().mkdirat(dir, path, mode);
    },
    [](NativeFile dir, const char* from, const char* to, RenameHow how) -> OsResult<void> {
      // Plain, no-replace and exchange renames all report this one name.
      if (auto code = fault("renameat")) return failure(*code);
      return real().renameat(dir, from, to, how);
    },
    [](NativeFile dir, const char* from, const char* to) -> OsResult<void> {
      if (auto code = fault("linkat")) return failure(*code);
      return real().linkat(dir, from, to);
    },
    [](NativeFile dir, const char* path, uint32_t mode) -> OsResult<void> {
      if (auto code = fault("fchmodat")) return failure(*code);
      return real().fchmodat(dir, path, mode);
    },
    [](NativeFile dir, const char* path, const FileTimes& times) -> OsResult<void> {
      if (auto code = fault("utimensat")) return failure(*code);
      return real().utimensat(dir, path, times);
    },
    [](NativeFile file, uint64_t offset, uint64_t length) -> OsResult<void> {
      if (auto code = fault("punch_hole")) return failure(*code);
      return real().punch_hole(file, offset, length);
    },
    [](NativeFile file) -> OsResult<void> {
      if (auto code = fault("fdatasync")) return failure(*code);
      return real().fdatasync(file);
    },
    [](NativeFile file) -> OsResult<SpaceInfo> {
      if (auto code = fault("fstatvfs")) return failure(*code);
      return real().fstatvfs(file);
    },
};

// Resets the state before the table is installed.
const Syscalls& arm(const ScopedFaults::Plan& plan) {
  // Comes before the resets, so that a second instance is caught before it can wipe the first
  // one's counts.
  ROVU_CHECK(!g_active.exchange(true), "one ScopedFaults at a time");
  // retry() repeats for as long as it sees EINTR. A single EINTR is allowed and shows that the
  // repeat works.
  ROVU_CHECK(!(plan.persistent && plan.error == EINTR),
             "an interruption that never ends would hang the layer");
  // A limit of 0 would make each read look like the end of the file and each write make no
  // progress.
  ROVU_CHECK(plan.max_transfer > 0, "calls that move nothing would never finish");
  g_state.plan = plan;
  g_state.calls = 0;
  g_state.failed = nullptr;
  return kFaulty;
}

}  // namespace

// arm() runs while the argument is evaluated, before installed_ is built, so the first call
// through the table already finds the new plan and zeroed counts.
ScopedFaults::ScopedFaults(Plan plan) : installed_(arm(plan)) {}

ScopedFaults::~ScopedFaults() {
  // Lets the next ScopedFaults arm. The counts and the name stay in g_state until arm() resets
  // them.
  g_active = false;
}

// Includes the calls that were made to fail. A run with fail_at 0 gives the total N; repeating it
// with fail_at from 1 to N then fails each call in turn.
int ScopedFaults::calls() const {
  return g_state.calls.load();
}

// Empty until a call has been made to fail. The view refers to a literal, so it stays valid after
// this object is gone.
std::string_view ScopedFaults::failed_call() const {
  const char* name = g_state.failed.load();
  return name == nullptr ? std::string_view() : std::string_view(name);
}

}  // namespace rovuvirod::platform::file
