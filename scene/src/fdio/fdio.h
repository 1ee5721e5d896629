// The file layer between the job and the conversion: turns each job file
// into a checked open descriptor, reads inputs whole and writes the output.
//
// Slots are inherited descriptors (source 3, output 4, dependency i at 5 + i).
// Paths are opened under the job's root and must match the identity the
// controller planned (device, inode, size, modification time in ns). Linux has
// no share modes: nothing stops another process from writing a file while it
// is open, so the identity check at open and the size check at read (a file
// shorter than it was at open is refused) stand in for that guarantee.
// Paths are compared byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"

namespace rovuvirod::scene::fdio {

struct SlotSpec {
  uint64_t slot = 0;
};
struct PathSpec {
  std::string path;
  std::optional<job::PlannedIdentity> expect;
};
using FileSpec = std::variant<SlotSpec, PathSpec>;

// A present slot wins over a path.
FileSpec file_spec(const std::optional<uint64_t>& slot, const std::optional<std::string>& path,
                   const std::optional<job::PlannedIdentity>& expect);

// An owned file, closed on destruction; when it is the published output,
// it is withdrawn from the interrupt handler before it closes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(platform::file::File file) : file_(std::move(file)) {}
  FileHandle(FileHandle&& other) noexcept : file_(std::move(other.file_)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  const platform::file::File& file() const { return file_; }
  void reset();

 private:
  platform::file::File file_;
};

struct OpenedFile {
  FileHandle handle;
  uint64_t size = 0;  // as the file system reported it at open
};

enum class Direction : uint8_t { reading, writing };

// Opens an input ("source" or "dependency" in `name`) and checks it.
job::JobResult<OpenedFile> open_input(const FileSpec& spec, const std::optional<std::string>& root,
                                      std::string_view name);

// Exactly `size` bytes from offset 0. A buffer the memory ceiling refuses is
// declined "oversized"; a file shorter than `size` is a usage failure.
job::JobResult<ReservedBytes> read_all(const platform::file::File& file, uint64_t size,
                                       std::string_view name);

// An input slot of the job, which the output must not be: its name in
// messages ("the source", "dependency <reference>") and its handle value.
struct InputSlot {
  std::string name;
  uint64_t slot = 0;
};

// Creates (path) or accepts (slot) the output, empty, and publishes it for
// the interrupt handler. A slot output that is the same file as one of the
// input slots is refused before anything is emptied (a path output is made
// new, so it is no input).
job::JobResult<FileHandle> open_output(const FileSpec& spec, std::span<const InputSlot> inputs = {});

// Writes the whole output, truncates it to that length and closes it.
job::JobStatus write_output(FileHandle handle, std::span<const uint8_t> bytes);

// The process's working folder, against which a relative output path is
// named; taken on the first call, which the program makes before it confines
// itself (its filter refuses getcwd). None when the system could not say.
const std::optional<std::string>& working_folder();

// Empties the accepted output, if any. Async-signal-safe.
void truncate_published_output() noexcept;

// On SIGINT, SIGTERM and SIGHUP: empties the accepted output, then lets the
// signal's default action end the process, so an interrupted conversion
// leaves an empty output file.
void install_interrupt_handler();

// The checks the operations share. A handle or file the job may not use is
// refused as invalid_argument (or permission_denied for the wrong access or
// extra links); a failed look is the system's own kind.
common::Status check_slot_handle(uint64_t handle, Direction direction);
common::Status check_disk_file(const platform::file::File& file, std::string_view path);
// Whether `path` lies strictly below `root` (both final paths).
bool inside_root(std::string_view path, std::string_view root);

// "<system message> (os error <n>)".
std::string system_error(int err);

// Reads a planned identity text: optional sign, decimal digits, in the range
// of a signed 128-bit integer.
std::optional<__int128> parse_planned(std::string_view text);
std::string to_decimal(__int128 value);

// The job's dependencies by reference, each opened and read at most once.
// The run opens them all before the process gives up opening paths
// (open_all); each is read when a reader first asks for it.
class DependencyIndex {
 public:
  DependencyIndex(const std::vector<job::Dependency>& dependencies, std::optional<std::string> root);

  // Opens and checks the dependency of every reference. A failure is kept
  // and returned when that reference is loaded, as if it were opened then.
  void open_all();

  // The bytes of the dependency the job names under `reference`; none when
  // it names none; a failure when it cannot be opened or read.
  job::JobResult<std::optional<SharedBytes>> load_dependency(std::string_view reference);
  // The same for a reader that keeps what it is given: the index lets the
  // bytes go, and a later load opens the file again.
  job::JobResult<std::optional<SharedBytes>> take_dependency(std::string_view reference);

  const std::map<std::string, job::Dependency, std::less<>>& table() const { return table_; }

  // The descriptors of the dependencies open_all opened (and that were not
  // read and closed since).
  std::vector<platform::file::NativeFile> open_files() const;

  // Keeps the job's source open once it is read, so that a reader that let
  // its bytes go can have them again (reread_source, a "source" read).
  void keep_source(OpenedFile source);
  job::JobResult<SharedBytes> reread_source() const;

 private:
  job::JobResult<OpenedFile> open(const job::Dependency& dependency) const;

  std::optional<std::string> root_;
  std::map<std::string, job::Dependency, std::less<>> table_;
  std::map<std::string, job::JobResult<OpenedFile>, std::less<>> opened_;
  std::map<std::string, SharedBytes, std::less<>> cache_;
  std::optional<OpenedFile> source_;
};

// Raises the soft limit on open descriptors so that `count` more fit, as
// far as the hard limit allows.
void make_room_for_descriptors(std::size_t count);

}  // namespace rovuvirod::scene::fdio
