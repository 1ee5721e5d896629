// Owner-only folders and files, the small-file writer that is never seen
// half done, and the profile key of an account: what the controller manager
// needs of the sign-in side's file helpers.
//
// On Windows the folders and files get a protected access list of the user
// and LocalSystem; here they are mode 0700 and 0600 (root can read them, as
// LocalSystem can there).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::auth {

// Limits the object to its owner: 0700 for a folder, 0600 for a file.
// "chmod for {path}: {system error}".
common::Status restrict_to_owner(const std::filesystem::path& path, bool folder);

// Creates the folder with its missing parents ("create {}: {}"), then limits
// it to the owner.
common::Status ensure_private_dir(const std::filesystem::path& path);

// Replaces the file's content, owner-only, through a temporary sibling that
// is flushed before the rename, the folder flushed after it ("create {}: {}",
// "write {}: {}", "rename onto {}: {}", ...). On error the file keeps its old
// content. A stale "{name}.tmp" of an earlier writer is removed first.
common::Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// 16 characters of lowercase base32 (a-z, 2-7) of the first 10 bytes of the
// text's SHA-256 digest.
std::string profile_key(std::string_view text);

}  // namespace rovuvirod::desktop::auth
