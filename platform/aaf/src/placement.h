// Where a new file stands on the disk: a temporary sibling of its path while
// it is written, then the path itself. A file can be put in place keeping
// the one it replaces aside, so that the caller can still go back (an answer
// that could not be given) until it keeps the new one.
//
// What is on the disk is published for an interrupt handler as well:
// undo_unfinished_file() puts things back as they were before the file was
// begun. The steps that change the disk run with the termination signals
// blocked, so the handler always sees the disk and the published record
// agree. One placement at a time is published: the tool writes one file.
//
// A process killed outright (SIGKILL, a crash) leaves its temporary, or a
// file it set aside, under the temporaries' name; the next placement of the
// same path sweeps them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "rovuvirod/platform/aaf/types.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::platform::aaf {

// A file's identity on this machine.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

class Placement {
 public:
  // Sweeps what earlier writers of `target` left, makes a temporary beside it
  // (locked, with the permissions of the file it will replace) and hands its
  // descriptor to `out`. Owned by the caller; a placement destroyed before
  // it is finished undoes itself.
  static HrResult<std::unique_ptr<Placement>> begin(const std::filesystem::path& target, file::File& out);

  ~Placement();
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // Renames the temporary over the path; the placement is finished.
  Hr put_in_place();
  // Renames the temporary over the path and keeps the file it replaced, if
  // any, aside: keep() lets it go, undo() puts it back. Another program that
  // holds the older file locked fails this with kShareViolation. On failure
  // the path is as it was.
  Hr put_in_place_keeping_older();
  // After put_in_place_keeping_older(): the new file stays; finished.
  void keep();
  // The temporary goes, and the path holds again what it held before.
  void undo();

 private:
  Placement() = default;
  void publish();
  void withdraw();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::filesystem::path aside_;  // empty: nothing set aside
  std::string prefix_;           // of the temporaries' names
  FileId fresh_;
  FileId older_;
  file::File older_file_;  // holds the older file locked while it is aside
  bool finished_ = false;
};

// Undoes the published placement, if one is unfinished. Async-signal-safe.
void undo_unfinished_file() noexcept;

}  // namespace rovuvirod::platform::aaf
