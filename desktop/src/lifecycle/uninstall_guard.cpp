#include "lifecycle/uninstall_guard.h"

#include <fmt/format.h>

#include <algorithm>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::desktop::uninstall {
namespace {

enum class Kind : uint8_t { prefix, root, current, parent, normal };
enum class PrefixKind : uint8_t { none, drive, unc, verbatim_drive, verbatim_unc, verbatim, device };

struct Component {
  Kind kind;
  PrefixKind prefix = PrefixKind::none;
  std::string text{};  // prefix: its parts joined by '\\' (drive letter upper-cased)
  friend bool operator==(const Component&, const Component&) = default;
};

struct Parsed {
  std::vector<Component> parts;
  bool absolute = false;
  std::size_t normals() const {
    return std::count_if(parts.begin(), parts.end(),
                         [](const Component& c) { return c.kind == Kind::normal; });
  }
};

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Splits off the next component at any of `seps`.
std::string_view next_part(std::string_view& rest, std::string_view seps) {
  const auto at = rest.find_first_of(seps);
  std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return part;
}

void add_components(Parsed& p, std::string_view rest, std::string_view seps, bool keep_dots, bool at_start) {
  bool first = at_start;
  while (!rest.empty() || first) {
    const std::string_view part = next_part(rest, seps);
    if (part.empty()) {
      if (rest.empty()) break;
      first = false;
      continue;
    }
    if (part == ".") {
      if (keep_dots || first) p.parts.push_back({Kind::current});
    } else if (part == "..") {
      p.parts.push_back({Kind::parent});
    } else {
      p.parts.push_back({Kind::normal, PrefixKind::none, std::string(part)});
    }
    first = false;
  }
}

Parsed parse_windows(std::string_view path) {
  Parsed p;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.starts_with("\\\\?\\")) {
    std::string_view rest = path.substr(4);
    Component prefix{Kind::prefix, PrefixKind::verbatim};
    if (rest.size() >= 2 && ascii_letter(rest[0]) && rest[1] == ':') {
      prefix.prefix = PrefixKind::verbatim_drive;
      prefix.text = std::string(1, upper(rest[0]));
      rest.remove_prefix(2);
      if (rest.starts_with('\\')) rest.remove_prefix(1);
    } else if (rest.starts_with("UNC\\")) {
      rest.remove_prefix(4);
      prefix.prefix = PrefixKind::verbatim_unc;
      const std::string_view server = next_part(rest, "\\");
      const std::string_view share = next_part(rest, "\\");
      prefix.text = fmt::format("{}\\{}", server, share);
    } else {
      prefix.text = std::string(next_part(rest, "\\"));
    }
    p.parts.push_back(prefix);
    p.parts.push_back({Kind::root});
    p.absolute = true;
    add_components(p, rest, "\\", true, false);
    return p;
  }
  if (path.size() >= 4 && sep(path[0]) && sep(path[1]) && path[2] == '.' && sep(path[3])) {
    std::string_view rest = path.substr(4);
    p.parts.push_back({Kind::prefix, PrefixKind::device, std::string(next_part(rest, "\\/"))});
    p.parts.push_back({Kind::root});
    p.absolute = true;
    add_components(p, rest, "\\/", false, false);
    return p;
  }
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) {
    std::string_view rest = path.substr(2);
    const std::string_view server = next_part(rest, "\\/");
    const std::string_view share = next_part(rest, "\\/");
    if (!server.empty() && !share.empty()) {
      p.parts.push_back({Kind::prefix, PrefixKind::unc, fmt::format("{}\\{}", server, share)});
      p.parts.push_back({Kind::root});
      p.absolute = true;
      add_components(p, rest, "\\/", false, false);
      return p;
    }
  }
  std::string_view rest = path;
  bool has_prefix = false;
  if (rest.size() >= 2 && ascii_letter(rest[0]) && rest[1] == ':') {
    p.parts.push_back({Kind::prefix, PrefixKind::drive, std::string(1, upper(rest[0]))});
    rest.remove_prefix(2);
    has_prefix = true;
  }
  const bool rooted = !rest.empty() && sep(rest[0]);
  if (rooted) p.parts.push_back({Kind::root});
  p.absolute = has_prefix && rooted;
  add_components(p, rest, "\\/", false, !rooted && !has_prefix);
  return p;
}

Parsed parse_posix(std::string_view path) {
  Parsed p;
  const bool rooted = path.starts_with('/');
  if (rooted) p.parts.push_back({Kind::root});
  p.absolute = rooted;
  add_components(p, path, "/", false, !rooted);
  return p;
}

Parsed parse(std::string_view path, PathStyle style) {
  return style == PathStyle::windows ? parse_windows(path) : parse_posix(path);
}

bool valid_bundle_id(std::string_view id) {
  if (std::count(id.begin(), id.end(), '.') < 2) return false;
  std::string_view rest = id;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return false;
    for (char c : label)
      if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

}  // namespace

std::string refusal_message(const std::string& target, std::string_view reason) {
  return fmt::format("refusing to delete {}: {}", common::lossy_utf8(target), reason);
}

bool is_strictly_inside(std::string_view target, std::string_view root, PathStyle style) {
  const Parsed r = parse(root, style);
  if (!r.absolute || r.normals() < 2) return false;
  const Parsed t = parse(target, style);
  if (t.parts.size() <= r.parts.size()) return false;
  return std::equal(r.parts.begin(), r.parts.end(), t.parts.begin());
}

bool inside_allowed_roots(std::string_view target, std::span<const std::string> roots, PathStyle style) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return is_strictly_inside(target, root, style); });
}

std::optional<std::string> removal_refusal(std::string_view identifier, std::string_view target,
                                           std::span<const std::string> roots, PathStyle style,
                                           bool check_links) {
  const std::string shown(target);
  if (!valid_bundle_id(identifier)) return refusal_message(shown, kBadBundleId);
  const Parsed t = parse(target, style);
  const bool dotted = std::any_of(t.parts.begin(), t.parts.end(), [](const Component& c) {
    return c.kind == Kind::current || c.kind == Kind::parent;
  });
  if (!t.absolute || dotted) return refusal_message(shown, kNotNormalized);
  if (t.parts.empty() || t.parts.back().kind != Kind::normal || !common::is_valid_utf8(t.parts.back().text))
    return refusal_message(shown, kNoName);
  const std::string& name = t.parts.back().text;
  if (name != identifier && !(name.size() > identifier.size() + 1 && name.starts_with(identifier) &&
                              name[identifier.size()] == '.'))
    return refusal_message(shown, kNotOurName);
  const auto root = std::find_if(roots.begin(), roots.end(),
                                 [&](const std::string& r) { return is_strictly_inside(target, r, style); });
  if (root == roots.end()) return refusal_message(shown, kOutsideRoots);
  if (check_links && link_on_the_way(std::filesystem::path(target), std::filesystem::path(*root)))
    return refusal_message(shown, kLinkOnTheWay);
  return std::nullopt;
}

bool link_on_the_way(const std::filesystem::path& target, const std::filesystem::path& root) {
  const auto rel = target.lexically_relative(root);
  if (rel.empty()) return true;
  std::filesystem::path at = root;
  for (const auto& part : rel) {
    at /= part;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(at, ec);
    if (status.type() == std::filesystem::file_type::not_found) return false;  // nothing further to follow
    if (ec) return true;
    if (std::filesystem::is_symlink(status)) return true;
  }
  return false;
}

}  // namespace rovuvirod::desktop::uninstall
