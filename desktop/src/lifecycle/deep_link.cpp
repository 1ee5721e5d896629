/*
 * Turns command-line arguments and second starts of the program into window activation or into
 * links the page can collect. An argument that parses with the product's scheme goes either to the
 * waiting sign-in (host "auth") or through check_link, whose result is posted as an activation or
 * stored in one of two mutex-guarded slots. Storing a link and announcing it are separate: the
 * page gets an event without content, and take_pending_link then empties a slot. Links that arrive
 * before the controller serves stay in their slot until the listener registered in the constructor
 * announces them.
 */
#include "lifecycle/deep_link.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::deep_link {
namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::deep_link";

void write_stderr(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

// A null url means that no reparsed form exists, as after "oversize" and "unparseable"; then the
// reason alone is logged.
void log_rejection(std::string_view reason, const common::Url* url) {
  // The query and the fragment may carry tokens: never logged.
  if (!url) {
    ROVU_LOG_WARN(kTarget, fmt::format("deep link rejected reason={}", reason));
    return;
  }
  ROVU_LOG_WARN(kTarget, fmt::format("deep link rejected reason={} scheme={} host={} path={}", reason,
                                     url->scheme, url->hostname(), url->path));
}

// Returns -1 for anything but a hex digit, which lets form_decode use the same call as test and as
// conversion.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as forms do it: "+" is a space, a "%" without two hex
// digits stays as it is, and the bytes are read as UTF-8 (lossy).
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, a "+". The decoded byte goes straight to the output
      // and is not looked at again, so it stays a plus and does not become a space.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // The UTF-8 reading waits until all bytes are joined, because one character may be spread over
  // several escapes, such as "%C3%A9".
  return common::lossy_utf8(bytes);
}

// The name and value pairs of a form-encoded query, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The test is "<=" because a trailing "&" leaves start equal to the size; substr then gives an
  // empty part, which is skipped like the one between "&&".
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view part = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!part.empty()) {
      // Only the first "=" splits, and it splits before decoding: "a=b=c" gives "a" and "b=c", and
      // an escaped "%3D" stays inside its name or value. A part without "=" is a name with an
      // empty value.
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(form_decode(part), std::string());
      else
        out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The caller gets no sign of a failed post; it shows only as a line on standard error.
void post_or_report(const AppContext& app, std::function<void()> work) {
  auto posted = app.shell.post_main(std::move(work));
  if (!posted) write_stderr(fmt::format("[deep-link] run_on_main_thread: {}", posted.error().message));
}

}  // namespace

bool valid_identifier(std::string_view value, std::string_view prefix) {
  // The size test comes first and covers the underscore and at least one character after it, so
  // the index below stays in range. With "proj" the shortest accepted value has six characters,
  // such as "proj_7".
  if (value.size() < prefix.size() + 2 || value.substr(0, prefix.size()) != prefix ||
      value[prefix.size()] != '_')
    return false;
  const std::string_view rest = value.substr(prefix.size() + 1);
  return rest.size() <= 64 && std::all_of(rest.begin(), rest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
         });
}

bool valid_connect_token(std::string_view token) {
  // Splitting at the first dot is enough: a second dot would land in the tail, where token_char
  // refuses it. Accepted tokens are therefore 60 to 556 characters long (16 + 1 + 43 up to 512 + 1
  // + 43).
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view head = token.substr(0, dot);
  const std::string_view tail = token.substr(dot + 1);
  return head.size() >= 16 && head.size() <= 512 && tail.size() == 43 &&
         std::all_of(head.begin(), head.end(), token_char) &&
         std::all_of(tail.begin(), tail.end(), token_char);
}

// Works on the URL written out and parsed again, not on the argument's own fields, so the size
// limit and all later checks apply to the serialized form. On success link is set and reason stays
// empty; on rejection link stays empty.
Checked check_link(const common::Url& url) {
  Checked out;
  const std::string text = url.href();
  if (text.size() > kMaxLinkBytes) {
    out.reason = "oversize";
    return out;
  }
  auto parsed = common::parse_url(text);
  if (!parsed) {
    out.reason = "unparseable";
    return out;
  }
  // Stored before the scheme check, so that every later rejection can be logged with its URL.
  out.reparsed = *parsed;
  const common::Url& u = *parsed;
  auto reject = [&out](std::string_view reason) {
    out.reason = reason;
    return out;
  };
  if (u.scheme != kScheme) return reject("scheme");
  if (!u.host || *u.host != "open") return reject("host");
  DeepLink link;
  if (u.path == "/app") {
    // An empty but present query counts too if the parser keeps it as a value: the test asks
    // whether there is a query, not whether it has text.
    if (u.query || u.fragment) return reject("app_suffix");
    link.kind = DeepLink::Kind::app;
  } else if (u.path == "/library") {
    if (u.fragment) return reject("fragment");
    link.kind = DeepLink::Kind::library;
    link.query = u.query.value_or("");
  } else if (u.path == "/connect") {
    if (u.fragment) return reject("fragment");
    // The token is taken raw: "t=" must open the query, and everything after it is the token,
    // without percent-decoding. A further parameter such as "&x=1" makes the link fail, since "&"
    // and "=" are no token characters.
    if (!u.query || !u.query->starts_with("t=")) return reject("connect_token");
    link.token = u.query->substr(2);
    if (!valid_connect_token(link.token)) return reject("connect_token");
    link.kind = DeepLink::Kind::connect;
  } else if (u.path == "/project") {
    std::optional<std::string> project_id;
    std::optional<std::string> sequence_id;
    // Names are compared after decoding, so "project%49d" counts as "projectId" and trips the
    // duplicate check beside a plain one. Unknown names are ignored, and a missing query gives no
    // pairs and ends in "project_id".
    for (auto& [name, value] : form_pairs(u.query.value_or(""))) {
      if (name == "projectId") {
        if (project_id) return reject("duplicate_project_id");
        project_id = std::move(value);
      } else if (name == "sequenceId") {
        if (sequence_id) return reject("duplicate_sequence_id");
        sequence_id = std::move(value);
      }
    }
    if (!project_id || !valid_identifier(*project_id, "proj")) return reject("project_id");
    // A missing sequenceId is accepted, but a present one must be valid; "sequenceId=" with no
    // value is rejected.
    if (sequence_id && !valid_identifier(*sequence_id, "pseq")) return reject("sequence_id");
    link.kind = DeepLink::Kind::project;
    link.project_id = std::move(*project_id);
    link.sequence_id = std::move(sequence_id);
  } else {
    return reject("path");
  }
  out.link = std::move(link);
  return out;
}

std::string link_json(const std::optional<DeepLink>& link) {
  if (!link) return "null";
  nlohmann::ordered_json j;
  switch (link->kind) {
    case DeepLink::Kind::library:
      j["kind"] = "library";
      j["query"] = link->query;
      break;
    case DeepLink::Kind::connect:
      j["kind"] = "connect";
      j["token"] = link->token;
      break;
    case DeepLink::Kind::project:
      j["kind"] = "project";
      j["projectId"] = link->project_id;
      // The key is written even without a sequence, with JSON null as its value.
      j["sequenceId"] =
          link->sequence_id ? nlohmann::ordered_json(*link->sequence_id) : nlohmann::ordered_json();
      break;
    case DeepLink::Kind::app:
      return "null";
  }
  return j.dump();
}

}  // namespace rovuvirod::desktop::deep_link

namespace rovuvirod::desktop {
namespace {

using deep_link::check_link;
using deep_link::Checked;
using deep_link::DeepLink;
using deep_link::kScheme;
using deep_link::log_rejection;
using deep_link::post_or_report;
using deep_link::write_stderr;

// Holds at most one connect link and one library or project link; a newer link of the same slot
// replaces the one not yet taken. The context, flags and main window are references and the two
// sign-in objects unowned pointers, so all of them must outlive the router.
class DeepLinks final : public LinkRouter {
 public:
  DeepLinks(const AppContext& app, ProgramState& state, lib::MainWindow& main_window, SignIn* sign_in,
            SignInGate* gate)
      : app_(app), flags_(state.flags), main_window_(main_window), sign_in_(sign_in), gate_(gate) {
    // Links that arrived while the controller was starting reach the page now.
    state.controller_serving.listen([this] { notify_pending(); });
  }

  void handle_second_instance(const std::vector<std::string>& args, const std::filesystem::path&) override {
    // The login entry's background start of a program that already runs.
    if (std::find(args.begin(), args.end(), "--background") != args.end()) return;
    // Activation comes first, so a second start without any link still brings the program forward.
    // Arguments that are not links are dropped one by one in route_link_argument.
    activate_app();
    for (const auto& arg : args) route_link_argument(arg);
  }

  void route_link_argument(std::string_view argument) override {
    auto url = common::parse_url(argument);
    // Silent on purpose of ordinary arguments: text that does not parse or has another scheme is
    // not a rejected link and leaves no log line.
    if (!url || url->scheme != kScheme) return;
    if (url->host && *url->host == "auth") {
      // Without a sign-in object the callback is treated as one nobody waits for, and is logged as
      // such.
      switch (sign_in_ ? sign_in_->deliver_callback(argument) : SignInDelivery::no_sign_in_waiting) {
        case SignInDelivery::delivered:
          return;
        case SignInDelivery::no_sign_in_waiting:
          return log_rejection("no_sign_in_waiting", &*url);
        case SignInDelivery::state_mismatch:
          return log_rejection("state_mismatch", &*url);
      }
    }
    handle_link(*url);
  }

  std::optional<std::string> take_pending_link() override {
    auto link = take_pending();
    if (!link) return std::nullopt;
    return deep_link::link_json(link);
  }

  void activate_app() override {
    if (flags_.uninstalling.load()) return;
    // The exchange makes only the first activation after a background start leave owner mode;
    // later ones find the flag already false.
    if (flags_.background.exchange(false)) main_window_.set_owner_mode(false);
    if (flags_.product_window_enabled.load()) return main_window_.show_product_window();
    // The gate runs on its own thread, so activate_app returns without waiting for it; handle_link
    // posts activate_app to the main thread.
    auto started = app_.spawn_thread("", [this] {
      if (gate_) return gate_->run();
      // No sign-in layer in this build: the product window opens as for a
      // signed-in user.
      (void)app_.shell.post_main([this] {
        // Checked again on the main thread, because the program may have gone back to the
        // background between the spawn and this point.
        if (flags_.background.load()) return;
        flags_.product_window_enabled = true;
        main_window_.show_product_window();
      });
    });
    if (!started) write_stderr(fmt::format("[deep-link] sign-in gate: {}", started.error().message));
  }

 private:
  void handle_link(const common::Url& url) {
    Checked checked = check_link(url);
    if (!checked.link) return log_rejection(checked.reason, checked.reparsed ? &*checked.reparsed : nullptr);
    switch (checked.link->kind) {
      case DeepLink::Kind::app:
        // An app link carries no data for the page, so it is never stored and take_pending_link
        // never meets one.
        return post_or_report(app_, [this] { activate_app(); });
      case DeepLink::Kind::connect: {
        std::lock_guard lock(connect_mutex_);
        connect_ = std::move(checked.link);
        break;
      }
      case DeepLink::Kind::library:
      case DeepLink::Kind::project: {
        std::lock_guard lock(link_mutex_);
        link_ = std::move(checked.link);
        break;
      }
    }
    // The link is stored before this flag is read. While the controller is not serving nothing is
    // announced, and the link waits in its slot for the constructor's listener.
    if (flags_.controller_serving.load()) notify_pending();
  }

  // Takes the two locks one after the other, never together, and holds neither while posting. With
  // both slots empty it does nothing, so the listener may call it without knowing whether a link
  // came.
  void notify_pending() {
    bool waiting = false;
    {
      std::lock_guard lock(connect_mutex_);
      waiting = connect_.has_value();
    }
    if (!waiting) {
      std::lock_guard lock(link_mutex_);
      waiting = link_.has_value();
    }
    if (!waiting) return;
    // Without a main window the program is activated instead and no event is sent; the link stays
    // in its slot until it is taken. With a window, the event's payload is "null" and the page has
    // to fetch the link itself.
    post_or_report(app_, [this] {
      if (!app_.shell.has_window(lib::kMainLabel)) return activate_app();
      (void)app_.shell.show_window(lib::kMainLabel);
      (void)app_.shell.focus_window(lib::kMainLabel);
      (void)app_.shell.emit_to(lib::kMainLabel, deep_link::kPendingEvent, "null");
    });
  }

  // A connect link goes before a library or project link. One call empties one slot, so with both
  // filled the second link needs a second call.
  std::optional<DeepLink> take_pending() {
    {
      std::lock_guard lock(connect_mutex_);
      if (connect_) return std::exchange(connect_, std::nullopt);
    }
    std::lock_guard lock(link_mutex_);
    return std::exchange(link_, std::nullopt);
  }

  const AppContext& app_;
  Flags& flags_;
  lib::MainWindow& main_window_;
  SignIn* const sign_in_;
  SignInGate* const gate_;
  std::mutex connect_mutex_;
  std::optional<DeepLink> connect_;
  std::mutex link_mutex_;
  std::optional<DeepLink> link_;
};

}  // namespace

std::unique_ptr<LinkRouter> make_link_router(const AppContext& app, ProgramState& state,
                                             lib::MainWindow& main_window, SignIn* sign_in,
                                             SignInGate* gate) {
  return std::make_unique<DeepLinks>(app, state, main_window, sign_in, gate);
}

}  // namespace rovuvirod::desktop
