// Links of the product's own scheme ("rovuvirod://open/...") from the system,
// a second start or the program's own command line. Each link is checked
// strictly; an accepted one waits in its slot (one per kind) until the page
// takes it, and the page is told when the controller serves. "auth" links
// carry a browser sign-in's answer back to the sign-in that waits for it.
//
// The slots belong to the App (managed states created on first use); the
// pending sign-in callback is the session's own, reached through the App's
// services. Every operation is safe from any thread, and window work is
// posted to the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/url.h"
#include "rovuvirod/desktop/session.h"

namespace rovuvirod::desktop {
class App;
}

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

// Hands an "auth" link to the session's waiting browser sign-in
// (Services::sign_in_callback); no sign-in waits in a build without one.
SignInDelivery complete_pending_sign_in(App& app, std::string_view argument);

// A later start's arguments (after its program path); the working folder is
// not used.
void handle_second_instance(App& app, const std::vector<std::string>& args, const std::filesystem::path& cwd);
void route_link_argument(App& app, std::string_view argument);
void handle_link(App& app, const common::Url& url);
void notify_pending(App& app);
// Takes the connect link if one waits, else the other slot's link.
std::optional<DeepLink> take_pending(App& app);

// Brings the program forward: leaves the background mode, then the product
// window, or the sign-in gate when no user is signed in.
void activate_app(App& app);

}  // namespace rovuvirod::desktop::deep_link
