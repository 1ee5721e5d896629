/*
 * Translates between location keys and the names and ids of sync roots, and tells which roots a
 * decision keeps. A name joins profile key and location key with a dot, and the readers look for
 * that dot right after the prefix, so that "p12" is not taken for a part of "p1". The rest orders
 * locations and rows, finds the preference's path from the environment and clears emptied folders.
 * No function keeps state between calls.
 */
#include "file_streaming/records/bookkeeping.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::file_streaming {

// "p1" and "eng" give "p1.eng", which `name_in_scope` with "p1" turns back into "eng".
std::string root_name_of(std::string_view profile_key, std::string_view location_key) {
  std::string out(profile_key);
  if (!location_key.empty()) {
    out += '.';
    out += location_key;
  }
  return out;
}

// Serving keeps exactly the listed locations. Holding without a profile key keeps every root;
// holding "p1" keeps "p1" and "p1.eng" but not "p12". Removing keeps none.
bool keeps(const RegistrationDecision& decision, std::string_view root_name) {
  if (auto* serve = std::get_if<ServeDecision>(&decision)) {
    for (const auto& l : serve->locations)
      if (root_name_of(serve->profile_key, l.key) == root_name) return true;
    return false;
  }
  if (auto* hold = std::get_if<HoldDecision>(&decision)) {
    if (!hold->profile_key) return true;
    const std::string& k = *hold->profile_key;
    return root_name == k ||
           (root_name.size() > k.size() && root_name.starts_with(k) && root_name[k.size()] == '.');
  }
  return false;
}

std::optional<std::string> name_in_scope(std::string_view profile_key, std::string_view root_name) {
  if (root_name == profile_key) return std::string();
  if (root_name.size() > profile_key.size() && root_name.starts_with(profile_key) &&
      root_name[profile_key.size()] == '.')
    return std::string(root_name.substr(profile_key.size() + 1));
  return std::nullopt;
}

// An id equal to the prefix gives the empty key, which is a real key and differs from nothing.
// Callers must test the optional, not the text.
std::optional<std::string> root_key_of(std::string_view id, std::string_view prefix) {
  if (id.size() < prefix.size() || !id.starts_with(prefix)) return std::nullopt;
  if (id.size() == prefix.size()) return std::string();
  if (id[prefix.size()] == '.') return std::string(id.substr(prefix.size() + 1));
  return std::nullopt;
}

// Asks for no dot, unlike `root_key_of`: prefix "p1" also finds "p12", with the rest "2". The list
// is taken by value so the match can be moved out.
std::optional<std::pair<std::string, RegisteredRoot>> find_root_with_prefix(std::vector<RegisteredRoot> roots,
                                                                            std::string_view prefix) {
  for (auto& root : roots)
    if (root.id.size() >= prefix.size() && std::string_view(root.id).starts_with(prefix))
      return std::pair{root.id.substr(prefix.size()), std::move(root)};
  return std::nullopt;
}

std::optional<std::string> mounted_entry(const RegisteredRoot& root, std::string_view prefix) {
  auto key = root_key_of(root.id, prefix);
  if (!key) return std::nullopt;
  std::string out;
  common::JsonWriter w(out);
  w.begin_object().key("key").string(*key).key("mountPath");
  if (root.path)
    w.string(root.path->string());
  else
    w.null();
  w.end_object();
  return out;
}

void sort_locations(std::vector<Location>& locations) {
  // By key, equal keys keeping their order (the position breaks ties).
  std::vector<std::pair<size_t, Location>> order;
  order.reserve(locations.size());
  for (size_t i = 0; i < locations.size(); ++i) order.emplace_back(i, std::move(locations[i]));
  // std::sort may reorder equal elements, so the old position is compared second. Keys b, a, a at
  // 0, 1, 2 come out as 1, 2, 0.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.key, a.first) < std::tie(b.second.key, b.first);
  });
  for (size_t i = 0; i < order.size(); ++i) locations[i] = std::move(order[i].second);
}

bool mounted_row_before(std::string_view a, std::string_view b) {
  bool a_dot = a.find('.') != std::string_view::npos;
  bool b_dot = b.find('.') != std::string_view::npos;
  // Decides before the bytes do: "z" comes before "a.b".
  if (a_dot != b_dot) return !a_dot;
  return a < b;
}

std::optional<std::filesystem::path> roaming_data_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative value is ignored as if unset, and so is a relative HOME below, which falls back to
  // the user's password entry.
  if (config && config[0] == '/') return std::filesystem::path(config);
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".config";
}

std::optional<std::filesystem::path> file_streaming_pref_path() {
  auto dir = roaming_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kApplicationId / "file-streaming";
}

void remove_root_folder(const std::filesystem::path& path) {
  std::error_code ec;
  // Only empty folders go; a file in a folder's place stays too.
  auto remove_empty_folder = [&](const std::filesystem::path& p) {
    // symlink_status does not follow links, so a link to a folder is not seen as a folder and
    // stays.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec)))
      (void)platform::file::remove_dir(p);
  };
  // The folder goes first, since the parent can only be empty once it is gone.
  remove_empty_folder(path);
  auto parent = path.parent_path();
  if (parent.empty() || parent == path) return;
  if (parent.filename().string() == kOrganizationsFolder) remove_empty_folder(parent);
}

}  // namespace rovuvirod::desktop::file_streaming
