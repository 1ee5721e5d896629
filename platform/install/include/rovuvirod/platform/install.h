// Installing a verified update package over the installed program, and the
// clean-up at the next start.
//
// Windows: the package is the installer; it is written out and handed the
// install arguments, and it ends this process and relaunches the program.
//
// Linux: the package is a tar archive (plain, gzip, xz or zstd) of the
// program's folder, the installed tree. It is unpacked beside that tree
// (".<tree>.new") and swapped in with one rename (renameat2 RENAME_EXCHANGE;
// two renames where the file system lacks it), so the folder always holds a
// whole program, old or new. The old tree is kept beside (".<tree>.previous")
// until the new program starts. Then the new program is handed the process's
// arguments in place of this one (exec). A package that does not unpack, a
// swap that fails or a hand-over that fails leaves the installed tree as it
// was.
//
// Only a tree that says it is one (it holds kTreeMarker, which every package
// carries) is ever swapped, never a shared folder such as /usr/bin or a build
// folder. The unpacking takes regular files, folders and symbolic links
// only, under the new tree, within kMaxUnpackedBytes and kMaxEntries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::install {

inline constexpr std::string_view kTreeMarker = ".rovuvirod-tree";
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{8} << 30;
inline constexpr uint64_t kMaxEntries = 100000;

struct Options {
  // The installed program's folder (Linux).
  std::filesystem::path tree;
  // The program in the tree that runs the new version ("rovuvirod-desktop").
  std::string program;
  // Where the installer is written (Windows).
  std::filesystem::path staging;
  // The new program's arguments after its path (Linux), or the installer's
  // (Windows).
  std::vector<std::string> args;
  // Runs after the package is in place, before the hand-over.
  std::function<void()> before_hand_over;
  // Starts `program` with `args` in place of this process (Linux: exec).
  // An error puts the previous program back; coming back without one counts
  // as installed, and the caller goes on.
  std::function<common::Status(const std::filesystem::path& program, const std::vector<std::string>& args)>
      hand_over;
};

// Installs `package`. On an error the installed program is as it was.
common::Status install(const Options& options, std::span<const uint8_t> package);

// At a start: removes what an update left beside `tree` (the previous tree,
// an unpacking that was not swapped in). Failures are only reported.
common::Status finish_at_start(const std::filesystem::path& tree);

std::filesystem::path new_tree_path(const std::filesystem::path& tree);
std::filesystem::path previous_tree_path(const std::filesystem::path& tree);

// Replaces this process with `program` (argv[0] its path).
common::Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace rovuvirod::platform::install
