// The content security policy of the pages the program serves, and its
// per-page form with fresh style nonces.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "rovuvirod/desktop/build_settings.h"

namespace rovuvirod::desktop {

// The shell's style-nonce placeholder in a page's text.
inline constexpr std::string_view kStyleNoncePlaceholder = "__SHELL_STYLE_NONCE__";

// The eleven directives, "name sources; name sources; ...".
std::string content_policy(const BuildSettings& settings);

struct PolicedPage {
  std::string body;    // the page with each placeholder replaced by its nonce
  std::string policy;  // the "Content-Security-Policy" value for it
};

// A fresh, unpredictable number per call.
using NonceSource = std::function<uint64_t()>;
NonceSource system_nonce_source();

// Fills the page's style-nonce placeholders (one fresh number each) and forms
// its policy: directives named in `fixed_directives` stay as written; the
// style-src directive gains 'self' (if missing), one 'nonce-N' per number
// in draw order and then the page's style hashes.
PolicedPage policy_for_page(std::string_view page, std::string_view policy,
                            std::span<const std::string> fixed_directives,
                            std::span<const std::string> style_hashes, const NonceSource& nonce);

}  // namespace rovuvirod::desktop
