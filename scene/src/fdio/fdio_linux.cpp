// The job's files on Linux: inherited descriptors, the job's root, and the
// interrupt handler.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "fdio/fdio.h"

namespace rovuvirod::scene::fdio {
namespace {

using common::ErrorKind;
using job::JobFailure;
using platform::file::File;
using platform::file::FileInfo;
using platform::file::FileKind;
using platform::file::NativeFile;
using platform::file::Open;

// The accepted output, for the interrupt handler; none when there is none.
std::atomic<NativeFile> g_output{NativeFile::none};
// The signal handler may interrupt a thread in the middle of an access to this value; an atomic
// built on a lock could then deadlock.
static_assert(std::atomic<NativeFile>::is_always_lock_free);

std::string handle_text(uint64_t handle) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(handle));
  return buf;
}

// An inherited slot, looked at before it is taken: never closed here.
struct BorrowedSlot {
  // The destructor gives the descriptor up instead of letting File close it, so looking at a slot
  // leaves it open for whoever takes it later.
  File file;
  ~BorrowedSlot() { file.release(); }
};

struct Identity {
  const char* part;
  const std::string* planned;  // null for size, which is planned as a number
  __int128 actual;
};

// "stale_plan: <path> is not the planned file (<part> <actual> is not the planned <planned>)"
common::Status check_identity(const FileInfo& info, const job::PlannedIdentity& plan, std::string_view path) {
  // Widened before multiplying, so the product cannot overflow 64 bits. 2 seconds and 5
  // nanoseconds give 2000000005.
  __int128 mtime = static_cast<__int128>(info.modified_seconds) * 1000000000 + info.modified_nanoseconds;
  const Identity parts[] = {
      {"volume", &plan.dev, static_cast<__int128>(info.volume)},
      {"file index", &plan.ino, static_cast<__int128>(info.index)},
      {"size", nullptr, static_cast<__int128>(info.size)},
      {"last write", &plan.mtime_ns, mtime},
  };
  // The first part that differs is the one reported. A planned text that parse_planned cannot read
  // counts as a mismatch, never as a part to skip.
  for (const auto& part : parts) {
    std::optional<__int128> planned = part.planned
                                          ? parse_planned(*part.planned)
                                          : std::optional<__int128>(static_cast<__int128>(plan.size));
    if (planned && *planned == part.actual) continue;
    std::string detail = std::string(part.part) + " " + to_decimal(part.actual) + " is not the planned " +
                         (planned ? to_decimal(*planned) : "(unreadable)");
    return common::fail(ErrorKind::invalid_argument,
                        "stale_plan: " + std::string(path) + " is not the planned file (" + detail + ")");
  }
  return {};
}

// The absolute, lexically normalised form of a path: where a path without
// symbolic links names a file. None for a relative path when the working
// folder is not known.
std::optional<std::string> normalized_absolute(std::string_view path) {
  std::string full;
  if (path.empty() || path[0] != '/') {
    if (!working_folder()) return std::nullopt;
    full = *working_folder();
    full += '/';
  }
  full += path;
  // The parts are views into full, which must stay unchanged until the result is joined.
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the top is dropped, as the root is its own parent. "/a/./b/../c" becomes "/a/c",
      // and "/.." becomes "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Which input slot, if any, names the same file as the output slot (a
// checked slot): emptying the output would empty that input. Slots that
// cannot be looked at are left to their own checks.
std::optional<std::string> same_file_as_input(uint64_t output, std::span<const InputSlot> inputs) {
  BorrowedSlot out{File(static_cast<NativeFile>(output))};
  const auto out_info = out.file.info();
  if (!out_info) return std::nullopt;
  for (const InputSlot& input : inputs) {
    // Numbers outside the range that check_slot_handle accepts are skipped, which also keeps the
    // cast below from narrowing the value.
    if (input.slot <= STDERR_FILENO || input.slot > static_cast<uint64_t>(INT_MAX)) continue;
    BorrowedSlot in{File(static_cast<NativeFile>(input.slot))};
    const auto in_info = in.file.info();
    if (in_info && in_info->volume == out_info->volume && in_info->index == out_info->index)
      return "handle " + handle_text(output) + " is the same file as " + input.name + " (handle " +
             handle_text(input.slot) + ")";
  }
  return std::nullopt;
}

}  // namespace

// The old file is reset before the new one moves in, so it is withdrawn from the handler and
// closed first. The self check keeps an assignment to itself from closing its own file.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    file_ = std::move(other.file_);
  }
  return *this;
}

void FileHandle::reset() {
  // The interrupt handler must never see a closed or reused descriptor.
  NativeFile published = file_.native();
  // Clears the published value only when it is this handle's descriptor, so closing a source or
  // dependency leaves the output published. A failed exchange changes only the local copy.
  g_output.compare_exchange_strong(published, NativeFile::none);
  file_.reset();
}

const std::optional<std::string>& working_folder() {
  // Initialised once, even with several threads; a later change of folder is not seen.
  static const std::optional<std::string> folder = []() -> std::optional<std::string> {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    return std::string(cwd);
  }();
  return folder;
}

std::string system_error(int err) {
  return common::os_text(err);
}

// Only looks at the slot: success does not take ownership, and the caller wraps the descriptor
// itself. The range checks come before the cast, since descriptors are ints.
common::Status check_slot_handle(uint64_t handle, Direction direction) {
  std::string h = handle_text(handle);
  auto refuse = [&](ErrorKind kind, const std::string& what) {
    return common::fail(kind, "handle " + h + what);
  };
  // 0 is checked before the standard streams: it names no handle, whatever descriptor 0 is.
  if (handle == 0 || handle > static_cast<uint64_t>(INT_MAX))
    return refuse(ErrorKind::invalid_argument, " is not a handle");
  if (handle <= STDERR_FILENO) return refuse(ErrorKind::invalid_argument, " is a standard stream");
  BorrowedSlot slot{File(static_cast<NativeFile>(handle))};
  auto info = slot.file.info();
  if (!info)
    return refuse(info.error().kind(), " is not open (error " + std::to_string(info.error().code) + ")");
  if (info->kind == FileKind::directory) return refuse(ErrorKind::invalid_argument, " is a directory");
  if (info->kind != FileKind::regular) return refuse(ErrorKind::invalid_argument, " is not a disk file");
  // A transfer of zero bytes moves no data but still fails on a descriptor opened without the
  // needed access, so the mode is tested without changing the file.
  uint8_t probe = 0;
  auto moved = direction == Direction::writing ? slot.file.write_at(0, std::span<const uint8_t>(&probe, 0))
                                               : slot.file.read_at(0, std::span<uint8_t>(&probe, 0));
  if (!moved)
    return refuse(ErrorKind::permission_denied, " has the wrong access (" + moved.error().text() + ")");
  return {};
}

common::Status check_disk_file(const File& file, std::string_view path) {
  auto info = file.info();
  if (!info) return std::unexpected(info.error().error());
  if (info->kind == FileKind::directory || info->kind == FileKind::symlink)
    return common::fail(ErrorKind::invalid_argument,
                        std::string(path) + " is a directory or a reparse point");
  if (info->kind != FileKind::regular)
    return common::fail(ErrorKind::invalid_argument, std::string(path) + " is not a disk file");
  // A second hard link would let the file be reached under another name, perhaps outside the root.
  // A count of 0, for a file already unlinked, is refused too.
  if (info->links != 1)
    return common::fail(ErrorKind::permission_denied,
                        std::string(path) + " has " + std::to_string(info->links) + " links");
  return {};
}

// In slot mode a failed check leaves the descriptor open, and ownership begins only afterwards. In
// path mode the checks look at the opened descriptor, not at the path again, so they describe the
// very file that will be read.
job::JobResult<OpenedFile> open_input(const FileSpec& spec, const std::optional<std::string>& root,
                                      std::string_view name) {
  auto failure = [&](const std::string& error) {
    return job::fail(JobFailure::usage(std::string(name) + ": " + error));
  };
  if (const auto* slot = std::get_if<SlotSpec>(&spec)) {
    if (auto checked = check_slot_handle(slot->slot, Direction::reading); !checked)
      return failure(checked.error().message);
    FileHandle handle(File(static_cast<NativeFile>(slot->slot)));
    auto info = handle.file().info();
    if (!info) return failure(info.error().text());
    return OpenedFile{std::move(handle), info->size};
  }
  const auto& path = std::get<PathSpec>(spec);
  if (!root) return job::fail(JobFailure::usage("path mode needs a root"));
  if (!path.expect) return failure("path mode needs the planned identity");

  auto root_dir = File::open(*root, Open::read | Open::directory);
  if (!root_dir) return failure(root_dir.error().text());
  // The root is resolved by the system like the file further down, so inside_root compares two
  // final paths even when the job names the root through a link.
  auto root_final = root_dir->final_path();
  if (!root_final) return failure(root_final.error().text());

  // A symbolic link is never followed; a FIFO must not block the open.
  auto opened = File::open(path.path, Open::read | Open::no_follow | Open::nonblocking);
  if (!opened) {
    // This code can also mean too many links along the path, so the path itself is looked at
    // before the message blames a link at its end.
    if (opened.error().code == ELOOP) {
      auto link = platform::file::path_info(path.path, false);
      if (link && link->kind == FileKind::symlink)
        return failure(path.path + " is a directory or a reparse point");
    }
    return failure(opened.error().text());
  }
  FileHandle file(std::move(*opened));
  auto info = file.file().info();
  if (!info) return failure(info.error().text());
  // Identity is compared first, so a replaced file is reported as a stale plan even when its kind
  // or link count is wrong as well.
  if (auto same = check_identity(*info, *path.expect, path.path); !same) return failure(same.error().message);
  if (auto disk = check_disk_file(file.file(), path.path); !disk) return failure(disk.error().message);
  auto file_final = file.file().final_path();
  if (!file_final) return failure(file_final.error().text());
  // The open refuses a link only in the last component. A linked folder earlier in the path shows
  // up here, in the resolved location.
  if (!inside_root(*file_final, *root_final)) return failure(path.path + " resolves outside the root");
  root_dir->reset();
  // Reads are blocking from here on.
  if (auto blocking = file.file().set_blocking(); !blocking) return failure(blocking.error().text());
  // The size returned, which read_all will demand in full, comes from this later look.
  info = file.file().info();
  if (!info) return failure(info.error().text());
  return OpenedFile{std::move(file), info->size};
}

// Reads at most the size taken at open: bytes added later are left out, while a file that has
// shrunk is refused instead of returned short.
job::JobResult<ReservedBytes> read_all(const File& file, uint64_t size, std::string_view name) {
  ReservedBytes buffer = ReservedBytes::reserve(static_cast<std::size_t>(size));
  // Must be tested before data() is used, since a refused reservation is reported through ok().
  if (!buffer.ok())
    return job::fail(JobFailure::declined(
        job::RefusalReason::oversized,
        std::string(name) + ": " + std::to_string(size) + " elements exceed the memory limit"));
  auto read = file.read_full_at(0, std::span<uint8_t>(buffer.data(), buffer.size()));
  if (!read) return job::fail(JobFailure::usage(std::string(name) + ": read: " + read.error().text()));
  if (*read != buffer.size())
    return job::fail(JobFailure::usage(std::string(name) + ": read: file shorter than its metadata"));
  return buffer;
}

// The order matters: a slot is checked and compared with the inputs before it is emptied, and the
// output is published last. After ownership begins, each failing return closes the file through
// the handle.
job::JobResult<FileHandle> open_output(const FileSpec& spec, std::span<const InputSlot> inputs) {
  auto failure = [](const std::string& error) { return job::fail(JobFailure::usage("output: " + error)); };
  FileHandle handle;
  if (const auto* slot = std::get_if<SlotSpec>(&spec)) {
    if (auto checked = check_slot_handle(slot->slot, Direction::writing); !checked)
      return failure(checked.error().message);
    if (auto same = same_file_as_input(slot->slot, inputs)) return failure(*same);
    handle = FileHandle(File(static_cast<NativeFile>(slot->slot)));
    if (auto emptied = handle.file().set_len(0); !emptied)
      return failure("truncate: " + emptied.error().text());
  } else {
    const std::string& path = std::get<PathSpec>(spec).path;
    auto created = File::create_no_symlinks(path, platform::file::FileAccess::process_default);
    if (!created) return failure(created.error().text());
    handle = FileHandle(std::move(*created));
    if (auto disk = check_disk_file(handle.file(), path); !disk) return failure(disk.error().message);
    auto where = handle.file().final_path();
    if (!where) return failure(where.error().text());
    // The path is normalised as text and then compared with where the system says the file is, so
    // a link in any folder shows as a difference. With working folder "/w", "out/../x.bin" must be
    // found at "/w/x.bin".
    const std::optional<std::string> named = normalized_absolute(path);
    if (!named) return failure(path + " is relative and the working folder is unknown");
    if (*where != *named)
      return failure(path + " was created at " + *where + ": a reparse point redirected it");
  }
  // Published only after the checks above, so a signal before this point empties nothing. Moving
  // the handle out keeps the same descriptor, so the stored value stays right.
  g_output.store(handle.file().native());
  return handle;
}

// Takes the handle by value, so the file is closed on every return. Closing also withdraws it from
// the handler, so a signal after that no longer empties the finished output.
job::JobStatus write_output(FileHandle handle, std::span<const uint8_t> bytes) {
  auto written = handle.file().write_full_at(0, bytes);
  if (!written) return job::fail(JobFailure::usage("output: write: " + written.error().text()));
  if (*written != bytes.size())
    return job::fail(JobFailure::usage("output: write: output accepted no bytes"));
  // Cuts off whatever lies beyond the bytes just written, so the file ends exactly with them.
  if (auto cut = handle.file().set_len(*written); !cut)
    return job::fail(JobFailure::usage("output: " + cut.error().text()));
  return {};
}

void truncate_published_output() noexcept {
  // Loaded once, so the test and the truncation use the same descriptor. Runs inside the signal
  // handler, so it must not allocate, lock or report.
  NativeFile output = g_output.load();
  if (output != NativeFile::none) {
    // Nothing more can be done from a signal handler when this fails.
    (void)platform::file::set_len(output, 0);
  }
}

namespace {

// Raising the signal again, instead of exiting, lets the parent process see that a signal ended
// this one.
void interrupt_handler(int sig) {
  truncate_published_output();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with the default action, when the handler returns
}

}  // namespace

void make_room_for_descriptors(std::size_t count) {
  // Beside the dependencies: the standard streams, the source, the output
  // and what the libraries hold.
  constexpr rlim_t kHeadroom = 64;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // With 200 dependencies this is 264: a soft limit of 1024 is left alone, while one of 256 is
  // raised to 264 if the hard limit permits.
  const rlim_t wanted = static_cast<rlim_t>(count) + kHeadroom;
  if (wanted <= limit.rlim_cur) return;
  // Capped because the system rejects a soft limit above the hard one, which would leave the old
  // limit in place.
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  // When the hard limit is lower, the dependencies beyond it fail as they
  // are loaded, each with the system's message.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = interrupt_handler;
  // With an empty mask, another of these signals may interrupt the handler; emptying the output
  // twice does no harm. Before any output is published the handler finds none and only ends the
  // process.
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace rovuvirod::scene::fdio
