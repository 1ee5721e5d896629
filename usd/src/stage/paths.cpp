#include "rovuvirod/usd/stage/paths.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace rovuvirod::usd::usd {

std::vector<sdf::Path> expand_root_alternatives(const sdf::Path& path, const RootAlternatives& table) {
  const std::optional<sdf::Path> root = path.root_prim_path();
  if (!root || table.empty()) return {path};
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
  for (const tf::Token& t : items) out.emplace_back(t.str());
  std::unordered_set<std::string_view> seen;
  auto repeated = [&](const std::string& s) { return !seen.insert(s).second; };
  switch (list_kind) {
    case 0:
    case 2:
    case 4:
      out.erase(std::remove_if(out.begin(), out.end(), repeated), out.end());
      break;
    case 3: {
      std::reverse(out.begin(), out.end());
      out.erase(std::remove_if(out.begin(), out.end(), repeated), out.end());
      std::reverse(out.begin(), out.end());
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace rovuvirod::usd::usd
