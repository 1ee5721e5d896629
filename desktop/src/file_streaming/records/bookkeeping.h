// The small exact rules the share's sync roots are kept by: how a sync-root id
// carries a location key, how registered roots are reported to the controller,
// which live roots a decision drops, the orders of locations and rows, where
// the on/off preference lives, and how a removed root's folders go.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "file_streaming/records/index.h"

namespace rovuvirod::desktop::file_streaming {

// The folder that holds the organisations' share folders.
inline constexpr std::string_view kOrganizationsFolder = "Rovuvirod Organizations";
inline constexpr std::string_view kApplicationId = "com.rovuvirod.RovuvirodDesktop";

// What a registration pass decided.
struct ServeDecision {
  std::string profile_key;
  std::vector<Location> locations;
};
struct HoldDecision {
  std::optional<std::string> profile_key;
};
struct RemoveDecision {};
using RegistrationDecision = std::variant<ServeDecision, HoldDecision, RemoveDecision>;

// `<profile>.<key>`, or the profile key alone for an empty key.
std::string root_name_of(std::string_view profile_key, std::string_view location_key);

// Whether a decision keeps the root of that name.
bool keeps(const RegistrationDecision& decision, std::string_view root_name);

// The rest of a root name after the profile key: "" for the key itself, the
// part after "<key>." otherwise; nothing for names outside the key.
std::optional<std::string> name_in_scope(std::string_view profile_key, std::string_view root_name);

// The location key a sync-root id carries for `prefix`.
std::optional<std::string> root_key_of(std::string_view id, std::string_view prefix);

// A sync root as the platform lists it.
struct RegisteredRoot {
  std::string id;
  std::optional<std::filesystem::path> path;
};

// The first root whose id begins with `prefix`, with the rest of its id.
std::optional<std::pair<std::string, RegisteredRoot>> find_root_with_prefix(std::vector<RegisteredRoot> roots,
                                                                            std::string_view prefix);

// {"key":...,"mountPath":... or null} for a root that carries a key for `prefix`.
std::optional<std::string> mounted_entry(const RegisteredRoot& root, std::string_view prefix);

// Keys of `live` (in order) equal to none of `kept`.
template <class V>
std::vector<std::string> stale_root_keys(const std::map<std::string, V>& live,
                                         std::span<const std::string> kept) {
  std::vector<std::string> out;
  for (const auto& [key, value] : live) {
    bool found = false;
    for (const auto& k : kept) found = found || k == key;
    if (!found) out.push_back(key);
  }
  return out;
}

// Keys of `live` (in order) that `decision` does not keep.
template <class V>
std::vector<std::string> dropped_root_keys(const std::map<std::string, V>& live,
                                           const RegistrationDecision& decision) {
  std::vector<std::string> out;
  for (const auto& [key, value] : live)
    if (!keeps(decision, key)) out.push_back(key);
  return out;
}

// Ascending byte order of keys; equal keys keep their order.
void sort_locations(std::vector<Location>& locations);
// Texts without "." first, then byte order; equal ones keep their order.
bool mounted_row_before(std::string_view a, std::string_view b);

// The roaming application data folder of this user: $XDG_CONFIG_HOME when
// absolute, else the home folder's ".config".
std::optional<std::filesystem::path> roaming_data_dir();
// "<roaming data>/com.rovuvirod.RovuvirodDesktop/file-streaming".
std::optional<std::filesystem::path> file_streaming_pref_path();

// Removes the folder when empty, then its "Rovuvirod Organizations" parent
// when that became empty; every failure is ignored.
void remove_root_folder(const std::filesystem::path& path);

}  // namespace rovuvirod::desktop::file_streaming
