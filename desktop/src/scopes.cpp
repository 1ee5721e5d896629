/*
 * Decides whether a URL or a path may be used under a command's own scope plus an optional global
 * one. Each check hands `permitted` a key and a matching lambda; it searches the deny lists first,
 * then the allow lists. With no matching allow entry the check ends in permission_denied, so empty
 * scopes permit nothing.
 */
#include "scopes.h"

#include "authority.h"
#include "rovuvirod/common/url_pattern.h"

namespace rovuvirod::desktop {
namespace {

using common::ErrorKind;
using common::fail;

// Goes through `a`, then `b` unless it is null, skipping entries with no text under `key`. The
// first match ends the search, so later entries are not compiled; an error from `matches` goes to
// the caller and does not count as "no match".
template <class F>
common::Result<bool> any_entry(const std::vector<ScopeValue>& a, const std::vector<ScopeValue>* b,
                               std::string_view key, F&& matches) {
  for (const auto* list : {&a, b}) {
    if (!list) continue;
    for (const ScopeValue& v : *list)
      if (auto text = v.text_at(key))
        if (ROVU_TRY(matches(*text))) return true;
  }
  return false;
}

template <class F>
common::Result<bool> permitted(const ScopeEntries& command, const ScopeEntries* global, std::string_view key,
                               F&& matches) {
  // Deny is settled first, so a denied entry wins over an allowed one whichever of the two scopes
  // holds it. `matches` is not forwarded, because the next line uses it again.
  if (ROVU_TRY(any_entry(command.deny, global ? &global->deny : nullptr, key, matches))) return false;
  return any_entry(command.allow, global ? &global->allow : nullptr, key, matches);
}

}  // namespace

common::Status check_fetch_url(const ScopeEntries& command, const ScopeEntries* global,
                               std::string_view url) {
  auto parsed = common::parse_url(url);
  bool ok = ROVU_TRY(permitted(command, global, "url", [&](std::string_view text) -> common::Result<bool> {
    // Compiled even when the URL did not parse, so a malformed entry is still reported; an
    // unparsed URL itself matches nothing.
    common::UrlPattern pattern = ROVU_TRY(compile_remote_pattern(text));
    return parsed && pattern.test(*parsed);
  }));
  if (!ok)
    return fail(ErrorKind::permission_denied, "url not allowed on the configured scope: " + std::string(url));
  return {};
}

common::Status check_open_url(const ScopeEntries& command, const ScopeEntries* global, std::string_view url) {
  std::string_view trimmed = url;
  // Just one slash goes: "x//" is also tried as "x/", not as "x".
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  bool ok = ROVU_TRY(permitted(command, global, "url", [&](std::string_view text) -> common::Result<bool> {
    common::WildcardPattern pattern = ROVU_TRY(common::WildcardPattern::compile(text));
    return pattern.matches(url) || pattern.matches(trimmed);
  }));
  if (!ok) return fail(ErrorKind::permission_denied, "Not allowed to open url " + std::string(url));
  return {};
}

common::Status check_open_path(const ScopeEntries& command, const ScopeEntries* global,
                               const std::filesystem::path& path, const PathVariables& variables) {
  bool ok = ROVU_TRY(permitted(command, global, "path", [&](std::string_view text) -> common::Result<bool> {
    std::filesystem::path allowed;
    if (!text.empty() && text.front() == '$') {
      // For "$APPLOG/a/b" `end` is 7: the lookup gets "$APPLOG" and "a/b" is appended to its
      // folder. Without a slash `end` is npos and the whole text is the variable.
      std::size_t end = text.find('/');
      auto base = variables(text.substr(0, end));
      if (!base) return false;
      allowed = *base;
      if (end != std::string_view::npos) allowed /= std::filesystem::path(text.substr(end + 1));
    } else {
      allowed = std::filesystem::path(text);
    }
    // Compared as text after normalising, so "a/./b" equals "a/b"; the file system is not
    // consulted.
    return allowed.lexically_normal() == path.lexically_normal();
  }));
  if (!ok) return fail(ErrorKind::permission_denied, "Not allowed to open path " + path.string());
  return {};
}

}  // namespace rovuvirod::desktop
