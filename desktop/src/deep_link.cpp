/*
 * Checks links given to the program and keeps the accepted ones until they are collected. An
 * argument goes through route_link_argument, which hands sign-in callbacks to the waiting sign-in
 * and the rest to handle_link; check_link then accepts the link or names a reason that is logged.
 * Accepted links wait in two slots held in the app's state, notify_pending signals the main
 * window, and take_pending empties the slots. Window work from links is posted to the main thread.
 * An app link only brings the program forward and is never stored.
 */
#include "deep_link.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "app.h"
#include "lib/main_window.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::desktop::deep_link {
namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::deep_link";

// Each slot holds one link, and a newer one replaces it. Connect links have their own slot so that
// a library or project link cannot push one out. The two locks are never held together, so they
// need no order.
struct Slots {
  std::mutex connect_mutex;
  std::optional<DeepLink> connect;
  std::mutex link_mutex;
  std::optional<DeepLink> link;
};

template <class T>
T& app_state(App& app) {
  if (auto s = app.state<T>()) return *s;
  app.manage(std::make_shared<T>());
  // Read back from the app instead of returning the object just made, so that callers use the
  // instance the app holds.
  return *app.state<T>();
}

void write_stderr(const std::string& line) {
  // Text and newline go out in one call, so lines from different threads do not mix.
  std::fputs((line + "\n").c_str(), stderr);
}

void log_rejection(std::string_view reason, const common::Url* url) {
  // The query and the fragment may carry tokens: never logged.
  if (!url) {
    ROVU_LOG_WARN(kTarget, fmt::format("deep link rejected reason={}", reason));
    return;
  }
  ROVU_LOG_WARN(kTarget, fmt::format("deep link rejected reason={} scheme={} host={} path={}", reason,
                                     url->scheme, url->hostname(), url->path));
}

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
      // "a+b%20c%4" becomes "a b c%4": the last "%" has just one digit after it and is copied as
      // it is.
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Decoded only after the loop, because one character may span several escapes: "%C3%A9" gives
  // two bytes that form a single letter.
  return common::lossy_utf8(bytes);
}

// The name and value pairs of a form-encoded query, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view part = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!part.empty()) {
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

// When posting fails, the work is dropped and only a line on stderr tells of it. The work runs
// later, so whatever it captures by reference must still exist then.
void post_or_report(App& app, std::function<void()> work) {
  auto posted = app.shell.post_main(std::move(work));
  if (!posted) write_stderr(fmt::format("[deep-link] run_on_main_thread: {}", posted.error().message));
}

}  // namespace

bool valid_identifier(std::string_view value, std::string_view prefix) {
  // The length test comes first and keeps the index below in range. For "proj" the shortest valid
  // value has 6 characters, such as "proj_a"; "proj_" fails.
  if (value.size() < prefix.size() + 2 || value.substr(0, prefix.size()) != prefix ||
      value[prefix.size()] != '_')
    return false;
  const std::string_view rest = value.substr(prefix.size() + 1);
  return rest.size() <= 64 && std::all_of(rest.begin(), rest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
         });
}

// Splits at the first dot; a second one lands in the tail and fails token_char. Accepted tokens
// therefore have between 60 (16 + 1 + 43) and 556 (512 + 1 + 43) characters.
bool valid_connect_token(std::string_view token) {
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view head = token.substr(0, dot);
  const std::string_view tail = token.substr(dot + 1);
  return head.size() >= 16 && head.size() <= 512 && tail.size() == 43 &&
         std::all_of(head.begin(), head.end(), token_char) &&
         std::all_of(tail.begin(), tail.end(), token_char);
}

Checked check_link(const common::Url& url) {
  Checked out;
  const std::string text = url.href();
  if (text.size() > kMaxLinkBytes) {
    out.reason = "oversize";
    return out;
  }
  // The link is parsed again from its own text, and every check below uses that result, not the
  // fields the caller passed in.
  auto parsed = common::parse_url(text);
  if (!parsed) {
    out.reason = "unparseable";
    return out;
  }
  // Set before the remaining checks so that a rejection can be logged with scheme, host and path.
  // Oversize and unparseable links leave it empty and are logged by reason alone.
  out.reparsed = *parsed;
  const common::Url& u = *parsed;
  auto reject = [&out](std::string_view reason) {
    out.reason = reason;
    return out;
  };
  if (u.scheme != kScheme) return reject("scheme");
  if (!u.host || *u.host != "open") return reject("host");
  // Filled in locally and moved to the result only after all checks, so a rejected result never
  // carries a link.
  DeepLink link;
  if (u.path == "/app") {
    if (u.query || u.fragment) return reject("app_suffix");
    link.kind = DeepLink::Kind::app;
  } else if (u.path == "/library") {
    if (u.fragment) return reject("fragment");
    link.kind = DeepLink::Kind::library;
    link.query = u.query.value_or("");
  } else if (u.path == "/connect") {
    if (u.fragment) return reject("fragment");
    if (!u.query || !u.query->starts_with("t=")) return reject("connect_token");
    // Takes everything after "t=" without decoding. A further parameter or an escape brings "&" or
    // "%" into the token, which then fails the check.
    link.token = u.query->substr(2);
    if (!valid_connect_token(link.token)) return reject("connect_token");
    link.kind = DeepLink::Kind::connect;
  } else if (u.path == "/project") {
    std::optional<std::string> project_id;
    std::optional<std::string> sequence_id;
    // A repeated id is refused, since choosing either value would be arbitrary; other names are
    // ignored. The ids are validated after decoding, in the form in which they are stored.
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
      // A default-made JSON value is null, so the key is present even without a sequence:
      // {"kind":"project","projectId":"proj_a1","sequenceId":null}.
      j["sequenceId"] =
          link->sequence_id ? nlohmann::ordered_json(*link->sequence_id) : nlohmann::ordered_json();
      break;
    case DeepLink::Kind::app:
      return "null";
  }
  return j.dump();
}

SignInDelivery complete_pending_sign_in(App& app, std::string_view argument) {
  if (!app.sign_in) return SignInDelivery::no_sign_in_waiting;
  return app.sign_in->deliver_callback(argument);
}

// `--background` anywhere in the arguments ends the call, links included. Otherwise every argument
// is tried as a link, and those that do not parse or have another scheme are silently passed over.
void handle_second_instance(App& app, const std::vector<std::string>& args, const std::filesystem::path&) {
  // The login entry's background start of a program that already runs.
  if (std::find(args.begin(), args.end(), "--background") != args.end()) return;
  activate_app(app);
  for (const auto& arg : args) route_link_argument(app, arg);
}

void route_link_argument(App& app, std::string_view argument) {
  auto url = common::parse_url(argument);
  if (!url || url->scheme != kScheme) return;
  // Sign-in callbacks are recognised before check_link, which accepts only the host "open". The
  // whole argument is passed on, since the parsed URL is needed only for logging a refusal.
  if (url->host && *url->host == "auth") {
    switch (complete_pending_sign_in(app, argument)) {
      case SignInDelivery::delivered:
        return;
      case SignInDelivery::no_sign_in_waiting:
        return log_rejection("no_sign_in_waiting", &*url);
      case SignInDelivery::state_mismatch:
        return log_rejection("state_mismatch", &*url);
    }
  }
  handle_link(app, *url);
}

void handle_link(App& app, const common::Url& url) {
  Checked checked = check_link(url);
  if (!checked.link) return log_rejection(checked.reason, checked.reparsed ? &*checked.reparsed : nullptr);
  Slots& slots = app_state<Slots>(app);
  switch (checked.link->kind) {
    case DeepLink::Kind::app:
      return post_or_report(app, [&app] { activate_app(app); });
    case DeepLink::Kind::connect: {
      std::lock_guard lock(slots.connect_mutex);
      slots.connect = std::move(checked.link);
      break;
    }
    case DeepLink::Kind::library:
    case DeepLink::Kind::project: {
      std::lock_guard lock(slots.link_mutex);
      slots.link = std::move(checked.link);
      break;
    }
  }
  // Until the controller serves, the link just waits in its slot for a later notify_pending or
  // take_pending.
  if (app.flags.controller_serving.load()) notify_pending(app);
}

void notify_pending(App& app) {
  Slots& slots = app_state<Slots>(app);
  bool waiting = false;
  {
    std::lock_guard lock(slots.connect_mutex);
    waiting = slots.connect.has_value();
  }
  if (!waiting) {
    std::lock_guard lock(slots.link_mutex);
    waiting = slots.link.has_value();
  }
  if (!waiting) return;
  // The window is looked up on the main thread when the work runs, not when it is posted. Without
  // a window the app is activated and the link stays in its slot. The event carries no link; only
  // take_pending removes one.
  post_or_report(app, [&app] {
    if (!app.shell.has_window(lib::kMainLabel)) return activate_app(app);
    (void)app.shell.show_window(lib::kMainLabel);
    (void)app.shell.focus_window(lib::kMainLabel);
    (void)app.shell.emit_to(lib::kMainLabel, kPendingEvent, "null");
  });
}

// Gives one link per call, connect first, and empties its slot so that it is delivered once. With
// a connect and a library link waiting, three calls return connect, library and nothing.
std::optional<DeepLink> take_pending(App& app) {
  Slots& slots = app_state<Slots>(app);
  {
    std::lock_guard lock(slots.connect_mutex);
    if (slots.connect) return std::exchange(slots.connect, std::nullopt);
  }
  std::lock_guard lock(slots.link_mutex);
  return std::exchange(slots.link, std::nullopt);
}

void activate_app(App& app) {
  if (app.flags.uninstalling.load()) return;
  // The exchange lets only the call that ends background mode change the owner mode; later calls
  // find the flag already false.
  if (app.flags.background.exchange(false)) app.main_window.set_owner_mode(false);
  if (app.flags.product_window_enabled.load()) return app.main_window.show_product_window();
  // The gate runs on its own thread, so the caller does not wait for a sign-in. `app` is captured
  // by reference and must outlive both the thread and the work it posts.
  auto started = app.spawn_thread("", [&app] {
    if (app.sign_in_gate) return app.sign_in_gate->run();
    // No sign-in layer in this build: the product window opens as for a
    // signed-in user.
    (void)app.shell.post_main([&app] {
      // Background mode was cleared above, so finding it set here means the program went back to
      // the background in the meantime; no window is opened then.
      if (app.flags.background.load()) return;
      // From now on activate_app shows the product window directly, without another thread.
      app.flags.product_window_enabled = true;
      app.main_window.show_product_window();
    });
  });
  if (!started) write_stderr(fmt::format("[deep-link] sign-in gate: {}", started.error().message));
}

}  // namespace rovuvirod::desktop::deep_link
