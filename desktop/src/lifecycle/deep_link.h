// The links of the product's own scheme as the router reads them (the
// router: rovuvirod/desktop/deep_link.h). Each link is checked strictly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/url.h"

namespace rovuvirod::desktop::deep_link {

inline constexpr std::string_view kScheme = "rovuvirod";
inline constexpr std::string_view kPendingEvent = "deep-link://pending";
inline constexpr std::size_t kMaxLinkBytes = 2048;

struct DeepLink {
  enum class Kind : uint8_t { app, library, connect, project };
  Kind kind = Kind::app;
  std::string query;  // library: the query as written, "" when none
  std::string token;  // connect
  std::string project_id;
  std::optional<std::string> sequence_id;
  friend bool operator==(const DeepLink&, const DeepLink&) = default;
};

// The checks of one link, in order; the first failing one's reason word
// ("oversize", "unparseable", "scheme", "host", "path", "app_suffix",
// "fragment", "connect_token", "duplicate_project_id",
// "duplicate_sequence_id", "project_id", "sequence_id").
struct Checked {
  std::optional<DeepLink> link;
  std::string_view reason;              // when rejected
  std::optional<common::Url> reparsed;  // the URL the reason is logged with
};
Checked check_link(const common::Url& url);

// "proj"/"pseq" identifiers: prefix, "_", 1 to 64 of [0-9a-z].
bool valid_identifier(std::string_view value, std::string_view prefix);
// A connect token: 16..512 of [A-Za-z0-9_-], ".", 43 of the same.
bool valid_connect_token(std::string_view token);

// The JSON the page receives for a taken link (null for none).
std::string link_json(const std::optional<DeepLink>& link);

}  // namespace rovuvirod::desktop::deep_link
