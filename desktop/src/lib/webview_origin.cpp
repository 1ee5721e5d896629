/*
 * Reads the start-up switches and decides which origin the main window may load from.
 * read_start_options only collects the raw text, so its result still has to go through
 * accept_webview_origin, which parses it and matches it against the product host, its numbered dev
 * hosts, two localhost ports and the asset scheme. Both take the same OriginRules, and their
 * refusals end in the same hint.
 */
#include "lib/webview_origin.h"

#include <fmt/format.h>

#include <algorithm>

#include "rovuvirod/common/encoding.h"

namespace rovuvirod::desktop::lib {
namespace {

using common::ErrorKind;
using common::fail;

// The template's first placeholder takes the option's name and the second the hint. Because of
// fmt::runtime it is checked only when run: a third placeholder would compile and then throw.
std::unexpected<common::Error> refuse(std::string_view template_text, const OriginRules& rules) {
  return fail(ErrorKind::invalid_argument,
              fmt::format(fmt::runtime(template_text), kWebviewOriginOption, origin_hint(rules)));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string origin_hint(const OriginRules& rules) {
  return fmt::format(
      "{} must be an exact URL, for example https://{}/app/library or {}://localhost/app/library.html",
      kWebviewOriginOption, rules.product_web_host, rules.asset_scheme);
}

std::string not_allowed_message(std::string_view value, const OriginRules& rules) {
  return fmt::format("{} {} is not allowed. {}", kWebviewOriginOption, common::debug_quoted(value),
                     origin_hint(rules));
}

common::Result<StartOptions> read_start_options(const std::vector<std::string>& args,
                                                const OriginRules& rules) {
  StartOptions options;
  const std::string with_value = std::string(kWebviewOriginOption) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a.starts_with(with_value)) {
      value = a.substr(with_value.size());
    } else if (a == kWebviewOriginOption) {
      if (i + 1 == args.size()) return refuse("{} requires a value. {}", rules);
      // The increment also steps over the value, so a value that looks like the option is not
      // taken for a second one.
      value = args[++i];
    } else {
      continue;
    }
    if (value.empty()) return refuse("{} value must not be empty. {}", rules);
    if (options.webview_origin) return refuse("{} may be given only once. {}", rules);
    options.webview_origin = std::move(value);
  }
  for (const std::string& a : args) {
    options.background |= a == "--background";
    options.headless |= a == "--headless";
  }
  return options;
}

common::Result<WebviewOrigin> accept_webview_origin(std::string_view value, const OriginRules& rules,
                                                    std::string capabilities_script) {
  auto url = common::parse_url(value);
  if (!url || !url->host) return fail(ErrorKind::permission_denied, not_allowed_message(value, rules));
  // This refers into *url, so it must not be read once url has been moved into the result.
  const std::string& host = *url->host;
  // With the host app.example, "12.dev.app.example" leaves "12" and passes, while
  // "a.12.dev.app.example" leaves "a.12" and is refused.
  const std::string dev_suffix = ".dev." + rules.product_web_host;
  std::optional<std::string> extra;
  bool allowed = false;
  if (url->scheme == "https") {
    if (!url->port && host == rules.product_web_host) {
      allowed = true;
    } else if (!url->port && host.size() > dev_suffix.size() && host.ends_with(dev_suffix) &&
               all_digits(std::string_view(host).substr(0, host.size() - dev_suffix.size()))) {
      allowed = true;
      extra = "https://" + host;
    } else if (host == "localhost" && (url->port == 3000 || url->port == 3001)) {
      allowed = true;
      extra = fmt::format("https://localhost:{}", *url->port);
    }
  } else if (url->scheme == rules.asset_scheme && host == "localhost" && !url->port) {
    allowed = true;
  }
  if (!allowed) return fail(ErrorKind::permission_denied, not_allowed_message(value, rules));
  return WebviewOrigin{std::move(*url), std::move(capabilities_script), std::move(extra)};
}

}  // namespace rovuvirod::desktop::lib
