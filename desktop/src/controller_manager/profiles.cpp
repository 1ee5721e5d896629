/*
 * Keeps each account's library in a folder of its own and moves the library left in the data root
 * into one of them. A move takes several renames, so the receiving key is first written to a
 * marker file in the root; adopt_at_start reads that marker at the next start and finishes a move
 * that was cut short. Moves skip sources that are gone and refuse targets that exist, which lets
 * the same move run again over a half-moved library. The order of the steps is therefore part of
 * the design.
 */
#include "controller_manager/profiles.h"

#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "auth_files.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::controller_manager {
namespace {

namespace file = platform::file;
using common::ErrorKind;
using common::fail;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::controller_manager";

// Strips blanks at both ends, so a marker that reads "abc1\n" still names the key abc1.
std::string trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Looks at the entry itself and not through a link, so a dangling link counts as present and
// blocks a move onto its name. A lookup that fails counts as absent.
bool present(const std::filesystem::path& p) {
  return file::path_info(p, false).has_value();
}

// Writes a small file of the root through a temporary sibling and a rename.
common::Status write_small_file(const std::filesystem::path& root, std::string_view name,
                                std::string_view bytes) {
  const auto target = root / name;
  if (auto written = file::write_file_atomic(target, bytes); !written)
    return fail(written.error().kind, fmt::format("write {}: {}", target.string(), written.error().message));
  return {};
}

}  // namespace

// A key that passes is a single path component: dots, slashes and upper-case letters are refused,
// so it cannot lead out of "profiles".
bool valid_profile_key(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::vector<std::filesystem::path> database_files(const std::filesystem::path& folder) {
  const std::string base(kDatabaseName);
  // The main file comes last, so a move that stops half-way leaves it at the source, where
  // adopt_at_start and can_offer_adoption look for it to tell whether a library is there.
  return {folder / (base + "-wal"), folder / (base + "-shm"), folder / base};
}

std::string profile_name(const SessionStatus& status, const SessionProfiles& profiles) {
  switch (status.kind) {
    case SessionStatus::Kind::signed_out:
      return std::string(kSignedOutProfile);
    // While the session is not known, the last active profile is kept, which avoids a switch to
    // the signed-out library in between. The stored key is checked first because it becomes a
    // folder name.
    case SessionStatus::Kind::unknown:
      if (profiles.active && valid_profile_key(*profiles.active)) return *profiles.active;
      return std::string(kSignedOutProfile);
    case SessionStatus::Kind::signed_in:
      break;
  }
  // A missing id, or one of blanks only, ends in the signed-out profile, and so does a derived key
  // that fails the check.
  const std::string account = trim(status.account_id.value_or(""));
  if (account.empty()) return std::string(kSignedOutProfile);
  std::string key = auth::profile_key(account);
  return valid_profile_key(key) ? key : std::string(kSignedOutProfile);
}

std::optional<std::filesystem::path> profile_dir(const std::filesystem::path& root, std::string_view key) {
  if (!valid_profile_key(key)) return std::nullopt;
  return root / kProfiles / key;
}

common::Result<std::filesystem::path> ensure_profile_dir(const std::filesystem::path& root,
                                                         std::string_view key) {
  auto dir = profile_dir(root, key);
  if (!dir) return fail(ErrorKind::invalid_argument, fmt::format("invalid profile key {}", key));
  // Parent first, since the profile folder is created inside it; the key was checked above, so a
  // bad one creates nothing.
  ROVU_TRY(auth::ensure_private_dir(root / kProfiles));
  ROVU_TRY(auth::ensure_private_dir(*dir));
  encrypt_folder(*dir);
  return *dir;
}

common::Status move_if_present(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!present(from)) return {};
  // Tested because a POSIX rename replaces an existing file without an error.
  if (present(to)) return fail(ErrorKind::already_exists, fmt::format("{} already exists", to.string()));
  if (auto moved = file::rename_file(from, to); !moved)
    return fail(moved.error().kind(),
                fmt::format("move {} to {}: {}", from.string(), to.string(), moved.error().text()));
  return {};
}

common::Status write_adoption_marker(const std::filesystem::path& root, std::string_view key) {
  return write_small_file(root, kAdoptionMarker, key);
}

common::Status move_library_into_profile(const std::filesystem::path& root,
                                         const std::filesystem::path& profile) {
  ROVU_TRY(auth::ensure_private_dir(profile));
  const auto from = database_files(root);
  const auto to = database_files(profile);
  // Files that an earlier, interrupted call has moved are missing in the root and pass as done, so
  // a repeat goes on with the first one still there.
  for (std::size_t i = 0; i < from.size(); ++i) ROVU_TRY(move_if_present(from[i], to[i]));
  ROVU_TRY(move_if_present(root / kRenditions, profile / kRenditions));
  // The marker goes last: as long as it exists, the next start repeats the move. One that is
  // already gone (ENOENT) is no error.
  const auto marker = root / kAdoptionMarker;
  if (auto removed = file::remove_file(marker); !removed && removed.error().code != ENOENT)
    return fail(removed.error().kind(), fmt::format("clear {}: {}", marker.string(), removed.error().text()));
  return {};
}

common::Result<std::filesystem::path> adopt_at_start(const std::filesystem::path& root, std::string_view key,
                                                     const SessionProfiles& profiles) {
  const std::filesystem::path folder = ROVU_TRY(ensure_profile_dir(root, key));
  // The marker's key may differ from `key`, for instance after a change of account. The library
  // still goes to the profile the marker names, while the caller gets the folder of `key`.
  if (auto marker = file::read_file(root / kAdoptionMarker, 4096)) {
    auto receiving = ensure_profile_dir(root, trim(*marker));
    // When no folder can be had for the marker's key, the start goes on, and marker and library
    // stay where they are.
    if (!receiving)
      ROVU_LOG_ERROR(kTarget, "[controller] adoption marker names no profile; library parked");
    else
      ROVU_TRY(move_library_into_profile(root, *receiving));
    return folder;
  }
  if (!present(root / kDatabaseName)) return folder;
  if (!profiles.legacy_owner) {
    ROVU_LOG_INFO(kTarget, "[controller] legacy library parked; no session identifies its owner");
  } else if (*profiles.legacy_owner != key) {
    ROVU_LOG_INFO(kTarget, "[controller] legacy library parked; it belongs to another account");
  } else if (present(folder / kDatabaseName)) {
    ROVU_LOG_WARN(kTarget, "[controller] legacy library parked; this profile already has a database");
  } else {
    // The marker is written before the first rename, so a process that dies between two renames
    // leaves the next start enough to complete the move.
    ROVU_TRY(write_adoption_marker(root, key));
    ROVU_TRY(move_library_into_profile(root, folder));
    ROVU_LOG_INFO(kTarget, "[controller] adopted the pre-profiles library into this account's profile");
  }
  return folder;
}

std::vector<std::string> read_declined_adoptions(const std::filesystem::path& root) {
  std::vector<std::string> keys;
  auto text = file::read_file(root / kDeclinedList, 1 << 20);
  if (!text) return keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // The last line needs no newline: "a\nb" gives a and b, and "a\n" gives only a.
    const auto nl = rest.find('\n');
    keys.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return keys;
}

common::Status write_declined_adoptions(const std::filesystem::path& root,
                                        const std::vector<std::string>& keys) {
  std::string text;
  // Newlines go between the keys and not after the last; an empty list writes an empty file, which
  // reads back as no keys.
  for (std::size_t i = 0; i < keys.size(); ++i) text += (i ? "\n" : "") + keys[i];
  return write_small_file(root, kDeclinedList, text);
}

bool can_offer_adoption(const std::filesystem::path& root, std::string_view key,
                        const std::optional<std::string>& legacy_owner) {
  if (key == kSignedOutProfile) return false;
  if (!present(root / kDatabaseName)) return false;
  // A marker means that the library is already promised to a profile and its move is unfinished.
  if (present(root / kAdoptionMarker)) return false;
  // An unknown owner does not prevent the offer; a known one limits it to that account.
  if (legacy_owner && *legacy_owner != key) return false;
  for (const std::string& declined : read_declined_adoptions(root))
    if (declined == key) return false;
  if (!valid_profile_key(key)) return false;
  std::error_code ec;
  // A folder that is missing or cannot be opened sets `ec` and counts as empty; one entry in it is
  // enough to refuse.
  std::filesystem::directory_iterator it(root / kProfiles / key / kRenditions, ec);
  return ec || it == std::filesystem::directory_iterator();
}

uint64_t parked_library_size(const std::filesystem::path& root) {
  uint64_t total = 0;
  for (const auto& f : database_files(root))
    if (auto info = file::path_info(f); info && info->kind == file::FileKind::regular) total += info->size;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root / kRenditions, ec), end;
  // A failure ends the walk instead of throwing, and the bytes counted so far are returned.
  for (; !ec && it != end; it.increment(ec)) {
    auto info = file::path_info(it->path(), false);
    if (!info) continue;
    if (info->kind == file::FileKind::regular) total += info->size;
    // Symbolic links are neither followed nor counted (the iterator does not follow them).
  }
  return total;
}

common::Status adopt_parked_library(const std::filesystem::path& root, std::string_view key,
                                    uint64_t now_ms) {
  const std::filesystem::path folder = ROVU_TRY(ensure_profile_dir(root, key));
  if (present(folder / kDatabaseName)) {
    // The time in the name keeps databases set aside on different occasions apart.
    const auto aside = folder / fmt::format("replaced-database-{}", now_ms);
    ROVU_TRY(auth::ensure_private_dir(aside));
    const auto from = database_files(folder);
    const auto to = database_files(aside);
    for (std::size_t i = 0; i < from.size(); ++i) ROVU_TRY(move_if_present(from[i], to[i]));
    ROVU_LOG_INFO(kTarget, "[controller] set this profile's own database aside for a claimed library");
  }
  const auto renditions = folder / kRenditions;
  // The move below refuses an existing target, so this entry has to go first. Unlinking a folder
  // gives EISDIR on Linux, and then it is removed as a folder. A failure returns before the marker
  // is written, with the parked library still in the root.
  if (present(renditions)) {
    // A file or an empty folder, as it was left.
    auto gone = platform::file::remove_file(renditions);
    if (!gone && gone.error().code == EISDIR) gone = platform::file::remove_dir(renditions);
    if (!gone)
      return fail(ErrorKind::io, fmt::format("clear {}: {}", renditions.string(),
                                             std::system_category().message(gone.error().code)));
  }
  // From here on, adopt_at_start can finish the move if this process does not.
  ROVU_TRY(write_adoption_marker(root, key));
  ROVU_TRY(move_library_into_profile(root, folder));
  ROVU_LOG_INFO(kTarget, "[controller] adopted the parked pre-profiles library on the signer's request");
  return {};
}

// Only asks for the folder's policy and sets none; a folder that has one returns without a log
// line.
void encrypt_folder(const std::filesystem::path& folder) {
  static std::atomic<bool> warned{false};
  // The file system's own encryption (fscrypt) is the equivalent here; a
  // folder gets it only from a key the user has set up, so an unencrypted
  // folder stays as it is.
  namespace file = platform::file;
  auto opened = file::File::open(folder, file::Open::read | file::Open::directory);
  int err = opened ? 0 : opened.error().code;
  if (opened) {
    fscrypt_get_policy_ex_arg policy{};
    policy.policy_size = sizeof policy.policy;
    const bool encrypted =
        ::ioctl(static_cast<int>(opened->native()), FS_IOC_GET_ENCRYPTION_POLICY_EX, &policy) == 0;
    // Saved before the folder is closed, because closing may change errno.
    err = errno;
    opened->reset();
    if (encrypted) return;
    // A folder without a policy and a file system without the request or the feature all end in
    // the same log text.
    if (err == ENODATA || err == ENOTTY || err == EOPNOTSUPP) err = EOPNOTSUPP;
  }
  if (!warned.exchange(true))
    ROVU_LOG_WARN(
        kTarget,
        fmt::format("[controller] the file system does not encrypt {} (fscrypt: {}); the library stays "
                    "unencrypted at rest",
                    folder.string(), common::os_text(err)));
}

}  // namespace rovuvirod::desktop::controller_manager
