/*
 * Takes apart, joins and normalizes package paths of the form package[entry], where the entry may
 * be such a path again, and chooses a file format from an extension. The work is done on text
 * alone and opens nothing. Splitting can start from the outermost or the innermost bracket, and
 * the other functions build on those two views: joining and normalizing recurse inwards, while the
 * chain of enclosing packages is peeled from the inside out.
 */
#include "rovuvirod/usd/ar/package_path.h"

#include <algorithm>
#include <cctype>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::usd::ar {

// Splits at the first bracket and the final one, so a[b[c]] gives a and b[c]. Text that does not
// end in a closing bracket is not a package path.
std::optional<PackageSplit> split_package_relative_path(std::string_view t) {
  size_t open = t.find('[');
  if (open == std::string_view::npos || t.empty() || t.back() != ']') return std::nullopt;
  return PackageSplit{std::string(t.substr(0, open)), std::string(t.substr(open + 1, t.size() - open - 2))};
}

// Splits off the deepest entry and closes the gap it leaves: a[b[c]] gives the package a[b] and
// the entry c.
std::optional<PackageSplit> split_innermost_package_path(std::string_view t) {
  if (t.empty() || t.back() != ']') return std::nullopt;
  size_t open = t.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  // A closing bracket is sure to be found, since the text ends in one.
  size_t close = t.find(']', open);
  std::string package(t.substr(0, open));
  package += t.substr(close + 1);
  return PackageSplit{std::move(package), std::string(t.substr(open + 1, close - open - 1))};
}

// Puts the entry at the deepest level, not after the closing bracket: a[b] joined with c gives
// a[b[c]].
std::string join_package_relative_path(std::string_view package, std::string_view entry) {
  if (auto outer = split_package_relative_path(package)) {
    std::string out = std::move(outer->package);
    out += '[';
    out += join_package_relative_path(outer->entry, entry);
    out += ']';
    return out;
  }
  std::string out(package);
  out += '[';
  out += entry;
  out += ']';
  return out;
}

// Appends rel to base and resolves its dot pieces: a/b with ../c gives a/c. A .. with nothing left
// to remove is kept, so the result can still point above the start. The base is split at forward
// slashes only and its dot pieces are not resolved. Leading slashes are lost from both.
std::string join_normalized(std::string_view base, std::string_view rel) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at <= base.size();) {
    size_t next = std::min(base.find('/', at), base.size());
    if (next > at) pieces.push_back(base.substr(at, next - at));
    at = next + 1;
  }
  for (size_t at = 0; at <= rel.size();) {
    size_t next = std::min(rel.find_first_of("\\/", at), rel.size());
    std::string_view piece = rel.substr(at, next - at);
    at = next + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." && !pieces.empty() && pieces.back() != "..") {
      pieces.pop_back();
    } else {
      pieces.push_back(piece);
    }
  }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '/';
    out += pieces[i];
  }
  return out;
}

// Cleans the entry at each depth but leaves the outermost package as given. The recursive call
// treats its own package as outermost, so that part is cleaned here: a[./b[x/../c]] becomes
// a[b[c]].
std::optional<PackageSplit> normalize_package_relative_path(std::string_view t) {
  auto split = split_package_relative_path(t);
  if (!split) return std::nullopt;
  if (auto inner = normalize_package_relative_path(split->entry)) {
    split->entry = join_normalized("", inner->package) + "[" + inner->entry + "]";
  } else {
    split->entry = join_normalized("", split->entry);
  }
  return split;
}

// Uses the innermost entry, so a.usdz[b.usda] gives usda. Letter case is kept. A name such as
// .usda, whose only dot comes first, has no extension.
std::string get_extension(std::string_view t) {
  std::string_view name = t;
  if (t.find('[') != std::string_view::npos && !t.empty() && t.back() == ']') {
    size_t open = t.rfind('[');
    size_t close = t.find(']', open);
    name = t.substr(open + 1, close - open - 1);
  }
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  size_t sep = name.find_last_of("\\/");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);
  bool drive = name.size() == 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
  if (name.empty() || name == "." || name == ".." || drive) return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!common::is_valid_utf8(ext)) return {};
  return std::string(ext);
}

// Lists the enclosing packages from the outermost in, without the text itself: a[b[c]] gives a,
// then a[b]. A plain path gives an empty list.
std::vector<std::string> split_package_path_chain(std::string_view text) {
  std::vector<std::string> chain;
  std::string current(text);
  while (auto split = split_innermost_package_path(current)) {
    chain.push_back(split->package);
    current = std::move(split->package);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace rovuvirod::usd::ar

namespace rovuvirod::usd::sdf {

std::optional<FileFormatKind> file_format_for_extension(std::string_view ext) {
  // Only the extension is folded to lower case, and only for ASCII letters, so the wanted text
  // must be written in lower case.
  auto is = [&](std::string_view want) {
    return ext.size() == want.size() && std::equal(ext.begin(), ext.end(), want.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
  };
  if (is("usda")) return FileFormatKind::Text;
  if (is("usdc") || is("usd")) return FileFormatKind::Binary;
  if (is("usdz")) return FileFormatKind::Package;
  return std::nullopt;
}

}  // namespace rovuvirod::usd::sdf
