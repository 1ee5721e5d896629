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
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "alloc/ceiling_allocator.h"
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

// An owned descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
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
job::JobResult<ReservedBytes> read_all(int fd, uint64_t size, std::string_view name);

// Creates (path) or accepts (slot) the output, empty, and publishes it for
// the interrupt handler.
job::JobResult<FileHandle> open_output(const FileSpec& spec);

// Writes the whole output, truncates it to that length and closes it.
job::JobStatus write_output(FileHandle handle, std::span<const uint8_t> bytes);

// Empties the accepted output, if any. Async-signal-safe.
void truncate_published_output() noexcept;

// On SIGINT, SIGTERM and SIGHUP: empties the accepted output, then lets the
// signal's default action end the process, so an interrupted conversion
// leaves an empty output file.
void install_interrupt_handler();

// The checks the operations share; their errors are plain texts.
std::expected<void, std::string> check_slot_handle(uint64_t handle, Direction direction);
std::expected<void, std::string> check_disk_file(int fd, std::string_view path);
std::expected<std::string, std::string> final_path(int fd);
// Whether `path` lies strictly below `root` (both final paths).
bool inside_root(std::string_view path, std::string_view root);

// "<system message> (os error <n>)".
std::string system_error(int err);

// Reads a planned identity text: optional sign, decimal digits, in the range
// of a signed 128-bit integer.
std::optional<__int128> parse_planned(std::string_view text);
std::string to_decimal(__int128 value);

// The job's dependencies by reference, each opened and read at most once.
class DependencyIndex {
 public:
  DependencyIndex(const std::vector<job::Dependency>& dependencies, std::optional<std::string> root);

  // The bytes of the dependency the job names under `reference`; none when
  // it names none; a failure when it cannot be opened or read.
  job::JobResult<std::optional<SharedBytes>> load_dependency(std::string_view reference);

  const std::map<std::string, job::Dependency, std::less<>>& table() const { return table_; }

 private:
  std::optional<std::string> root_;
  std::map<std::string, job::Dependency, std::less<>> table_;
  std::map<std::string, SharedBytes, std::less<>> cache_;
};

// Test seam: when false, path-mode outputs are created by walking the path
// one component at a time with O_NOFOLLOW instead of openat2.
void set_use_openat2(bool enabled);

}  // namespace rovuvirod::scene::fdio
