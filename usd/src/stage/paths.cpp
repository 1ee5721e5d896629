/*
 * Rewrites paths through a table of alternative roots and turns token lists into strings, dropping
 * repeats where the list kind asks for it.
 */
#include "rovuvirod/usd/stage/paths.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace rovuvirod::usd::usd {

std::vector<sdf::Path> expand_root_alternatives(const sdf::Path& path, const RootAlternatives& table) {
  const std::optional<sdf::Path> root = path.root_prim_path();
  if (!root || table.empty()) return {path};
  // If /A maps to /B and /C, then /A/x becomes /B/x and /C/x, without /A/x itself. A root listed
  // with no alternatives gives an empty result.
  auto it = table.find(*root);
  if (it == table.end()) return {path};
  std::vector<sdf::Path> out;
  for (const sdf::Path& alternative : it->second)
    if (auto replaced = path.replace_prefix(*root, alternative)) out.push_back(std::move(*replaced));
  return out;
}

std::vector<std::string> token_items_to_strings(uint8_t list_kind, std::vector<tf::Token> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  // For items a, b, a, kinds 0, 2 and 4 keep first places and give a, b. Kind 3 scans backwards
  // and reverses, giving b, a. Other kinds keep repeats.
  const bool first_wins = list_kind == 0 || list_kind == 2 || list_kind == 4;
  const bool last_wins = list_kind == 3;
  if (!first_wins && !last_wins) {
    for (const tf::Token& t : items) out.emplace_back(t.str());
    return out;
  }
  // The texts seen are the tokens' own, which stay where they are while the
  // strings are made.
  std::unordered_set<std::string_view> seen;
  seen.reserve(items.size());
  auto keep = [&](const tf::Token& t) {
    if (seen.insert(t.str()).second) out.emplace_back(t.str());
  };
  if (first_wins) {
    for (const tf::Token& t : items) keep(t);
  } else {
    for (auto t = items.rbegin(); t != items.rend(); ++t) keep(*t);
    std::reverse(out.begin(), out.end());
  }
  return out;
}

}  // namespace rovuvirod::usd::usd
