// What scoped facilities check before they act: the HTTP fetch commands, the
// opener's open-url and open-path. Each takes the call's command scope (see
// CommandAuthority::scope_of) and its area's global scope.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "scope_value.h"

namespace rovuvirod::desktop {

// The request URL must match a "url" entry as a URL pattern (with the
// authority's completions) and no denied one. Fails with "url not allowed on
// the configured scope: <url>", or with "`<text>` is not a valid URL
// pattern: <reason>" for an entry that does not compile.
common::Status check_fetch_url(const ScopeEntries& command, const ScopeEntries* global, std::string_view url);

// The URL, or the URL without its one trailing "/", must match a "url" entry
// as a whole-text wildcard. Fails with "Not allowed to open url <url>".
common::Status check_open_url(const ScopeEntries& command, const ScopeEntries* global, std::string_view url);

// Resolves a path variable such as "$APPLOG"; none when unknown.
using PathVariables = std::function<std::optional<std::filesystem::path>(std::string_view variable)>;

// The path must equal a "path" entry (its leading variable resolved) as a
// whole. Fails with "Not allowed to open path <path>".
common::Status check_open_path(const ScopeEntries& command, const ScopeEntries* global,
                               const std::filesystem::path& path, const PathVariables& variables);

}  // namespace rovuvirod::desktop
