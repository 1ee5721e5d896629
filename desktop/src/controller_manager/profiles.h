// The controller's profiles: one library (database and renditions) per
// account under "profiles/<key>" in the application data folder, the choice
// of the profile to run on, and the library left from before profiles
// existed ("pre-profiles library", in the data folder itself), which is moved
// into its owner's profile when the owner is known, or parked for the user
// to claim or refuse.
//
// File layout under the data folder (the root):
//   rovuvirod-daemon.sqlite3 (+ "-wal", "-shm"), renditions   the pre-profiles library
//   profiles/<key>/...          a profile: its database files, renditions, tmp
//   profiles/<key>/replaced-database-<ms>/   a profile's own database set aside
//   profile-adoption            the adoption marker: the receiving key
//   profile-adoption-declined   the keys that refused the library, one a line
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop::controller_manager {

inline constexpr std::string_view kDatabaseName = "rovuvirod-daemon.sqlite3";
inline constexpr std::string_view kRenditions = "renditions";
inline constexpr std::string_view kProfiles = "profiles";
inline constexpr std::string_view kAdoptionMarker = "profile-adoption";
inline constexpr std::string_view kDeclinedList = "profile-adoption-declined";
inline constexpr std::string_view kSignedOutProfile = "signedout";

// 1 to 32 characters, each a lowercase ASCII letter or a digit.
bool valid_profile_key(std::string_view key);

// The database's three files in the order they are always handled: the
// "-wal" file, the "-shm" file, the main file.
std::vector<std::filesystem::path> database_files(const std::filesystem::path& folder);

// The key the controller should run on now.
std::string profile_name(const SessionStatus& status, const SessionProfiles& profiles);

std::optional<std::filesystem::path> profile_dir(const std::filesystem::path& root, std::string_view key);
// The profile folder made private (with "profiles"), then encrypted at rest
// where the platform can; "invalid profile key {}" for a bad key.
common::Result<std::filesystem::path> ensure_profile_dir(const std::filesystem::path& root,
                                                         std::string_view key);

// Nothing when `from` is missing; "{} already exists" when `to` is there;
// else a rename ("move {} to {}: {}").
common::Status move_if_present(const std::filesystem::path& from, const std::filesystem::path& to);
// The key into the marker, through a temporary sibling ("write {}: {}").
common::Status write_adoption_marker(const std::filesystem::path& root, std::string_view key);
// The root's database files and renditions into the profile folder, then
// the marker deleted ("clear {}: {}"); the first error stops it.
common::Status move_library_into_profile(const std::filesystem::path& root,
                                         const std::filesystem::path& profile);

// Settles the profile at every controller start: finishes an adoption the
// marker names, moves the pre-profiles library into its known owner's
// profile, or leaves it parked (each with its log line). The current
// profile's folder, or the error that fails the start.
common::Result<std::filesystem::path> adopt_at_start(const std::filesystem::path& root, std::string_view key,
                                                     const SessionProfiles& profiles);

// The declined list's keys; empty when it cannot be read.
std::vector<std::string> read_declined_adoptions(const std::filesystem::path& root);
// Writes the keys, one a line, through a temporary sibling ("write {}: {}").
common::Status write_declined_adoptions(const std::filesystem::path& root,
                                        const std::vector<std::string>& keys);

// Whether the parked library may be offered to the profile `key`.
bool can_offer_adoption(const std::filesystem::path& root, std::string_view key,
                        const std::optional<std::string>& legacy_owner);
// The parked library's size: its database files and every regular file
// under its renditions (links neither followed nor counted).
uint64_t parked_library_size(const std::filesystem::path& root);
// Sets the profile's own database aside (when it has one), clears its empty
// renditions folder and moves the parked library in. `now_ms` names the
// "replaced-database-<ms>" folder.
common::Status adopt_parked_library(const std::filesystem::path& root, std::string_view key, uint64_t now_ms);

// Encryption at rest of a library folder. Failures are only logged, once per
// process; the folder works unencrypted.
void encrypt_folder(const std::filesystem::path& folder);

}  // namespace rovuvirod::desktop::controller_manager
