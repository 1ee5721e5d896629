// The start-up options the program's entry reads from its command line:
// "--webview-origin" (the origin the main window loads from), "--background"
// and "--headless".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/common/url.h"

namespace rovuvirod::desktop::lib {

inline constexpr std::string_view kWebviewOriginOption = "--webview-origin";

struct WebviewOrigin {
  common::Url start_url;                    // the accepted URL, parsed and normalised
  std::string capabilities_script;          // the page's capability script
  std::optional<std::string> extra_origin;  // "scheme://host[:port]" granted the main capability
};

// What decides which origins are accepted.
struct OriginRules {
  std::string product_web_host;  // "app.rovuvirod.example": itself, and "<digits>.dev." + it
  std::string asset_scheme;      // the shell's own scheme for the embedded front end
};

struct StartOptions {
  std::optional<std::string> webview_origin;  // the value given, when given
  bool background = false;
  bool headless = false;
};

// Reads the options from the arguments after the program path. Fails with
// the refusal message when the origin option is missing its value, empty or
// repeated; the value itself is checked by accept_webview_origin.
common::Result<StartOptions> read_start_options(const std::vector<std::string>& args,
                                                const OriginRules& rules);

// Parses and checks one origin value; the message when it is not allowed.
common::Result<WebviewOrigin> accept_webview_origin(std::string_view value, const OriginRules& rules,
                                                    std::string capabilities_script);

// The sentence every refusal ends with.
std::string origin_hint(const OriginRules& rules);
// The refusal message for a value that does not parse or is not allowed.
std::string not_allowed_message(std::string_view value, const OriginRules& rules);

}  // namespace rovuvirod::desktop::lib
