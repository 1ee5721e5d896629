/*
 * Puts a thin handle in front of a resolver and classifies path text. The handle answers for
 * anonymous identifiers itself, so they do not reach the wrapped resolver, and forwards other
 * text. The path helpers look only at characters, accept both kinds of slash on any platform, and
 * do not touch the file system.
 */
#include "rovuvirod/usd/ar/resolver.h"

namespace rovuvirod::usd::ar {

std::string ResolverHandle::make_identifier(std::string_view asset_path,
                                            std::optional<std::string_view> anchor) {
  if (is_anonymous_identifier(asset_path)) return std::string(asset_path);
  return resolver_->make_identifier(asset_path, anchor);
}

bool ResolverHandle::is_search_dependent(std::string_view path) {
  return !is_anonymous_identifier(path) && resolver_->is_search_dependent(path);
}

std::string ResolverHandle::normalize_identifier(std::string_view identifier) {
  if (is_anonymous_identifier(identifier)) return std::string(identifier);
  return resolver_->normalize_identifier(identifier);
}

bool is_anonymous_identifier(std::string_view text) noexcept {
  return text.starts_with("anon:");
}

bool is_drive_form(std::string_view text) noexcept {
  if (text.size() < 2 || text[1] != ':') return false;
  const char c = text[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_rooted_form(std::string_view text) noexcept {
  return !text.empty() && (text[0] == '\\' || text[0] == '/');
}

bool is_absolute_looking(std::string_view text) noexcept {
  return is_drive_form(text) || is_rooted_form(text);
}

bool is_search_path(std::string_view text) noexcept {
  if (is_absolute_looking(text)) return false;
  const std::string_view first = text.substr(0, text.find_first_of("\\/"));
  return first != "." && first != "..";
}

std::string clean_relative_path(std::string_view text) {
  // The first pass only checks, so text that is already clean is returned unchanged.
  bool clean = text.find('\\') == std::string_view::npos;
  for (size_t at = 0; clean && at <= text.size();) {
    const size_t next = std::min(text.find('/', at), text.size());
    const std::string_view piece = text.substr(at, next - at);
    clean = !piece.empty() && piece != ".";
    at = next + 1;
  }
  if (clean) return std::string(text);
  std::string out;
  for (size_t at = 0; at <= text.size();) {
    const size_t next = std::min(text.find_first_of("\\/", at), text.size());
    const std::string_view piece = text.substr(at, next - at);
    at = next + 1;
    // Empty and . pieces go, but .. stays, since what it refers to depends on the anchor:
    // a//./../b becomes a/../b.
    if (piece.empty() || piece == ".") continue;
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

// Absolute forms must skip the cleaning, which would drop the leading slash and turn /a/b into the
// relative a/b.
std::string normalize_plain_path(std::string_view text) {
  return is_absolute_looking(text) ? std::string(text) : clean_relative_path(text);
}

}  // namespace rovuvirod::usd::ar
