/*
 * Keeps the share in the home folder in line with the stored setting and the session. A pass turns
 * these into a decision to serve, remove or hold, asks the controller for locations when the
 * account is known, compares the decision with the registered and live roots, and applies it only
 * where they differ. Failed applies are retried with a growing wait, and the result becomes the
 * status the page shows. Passes and full removal exclude each other through `pass_mu_`, while
 * `state_mu_` is held just for short reads and writes of the decision and retry state, not while
 * roots are served, stopped or retired.
 */
#include "file_streaming/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "auth_files.h"
#include "controller_client.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::file_streaming {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "rovuvirod_desktop_lib::file_streaming";
constexpr std::string_view kLiveTarget = live::kLog;
// Caps the doubling wait between failed applies: 80 s is followed by 120 s, not 160 s.
constexpr auto kMaxBackoff = std::chrono::seconds(120);
// How long an unsettled decision stays quiet in the log before it is reported again.
constexpr auto kPersistEvery = std::chrono::seconds(600);
// Longest gap next_pass leaves between passes, even when the next retry is further away.
constexpr auto kPassAtLatest = std::chrono::seconds(30);

// Strips a fixed set of ASCII blanks, so the result does not depend on the locale. An input of
// blanks alone gives an empty string.
std::string trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Accepts the empty key, or exactly ten characters from a-z and 2-7. Upper case and the digits 0,
// 1, 8 and 9 are refused.
bool acceptable_key(std::string_view key) {
  return key.empty() || (key.size() == 10 && std::ranges::all_of(key, [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
                         }));
}

// A segment names a folder on disk: no separators, reserved or control
// characters, no leading or trailing full stop.
bool acceptable_segment(std::string_view segment) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  if (segment.empty() || segment.front() == '.' || segment.back() == '.') return false;
  for (size_t i = 0; i < segment.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and fall under the 0x20
    // test, refusing every non-ASCII name.
    unsigned char c = static_cast<unsigned char>(segment[i]);
    if (c < 0x20 || c == 0x7F ||
        std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < segment.size()) {
      unsigned char d = static_cast<unsigned char>(segment[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return false;
    }
  }
  return true;
}

// Gives names for a serve decision alone; for remove and hold the list is empty.
std::vector<std::string> root_names(const RegistrationDecision& decision) {
  std::vector<std::string> out;
  if (auto* s = std::get_if<ServeDecision>(&decision))
    for (const auto& l : s->locations) out.push_back(root_name_of(s->profile_key, l.key));
  return out;
}

// Keeps a multi-line error from breaking up the decision line in the log. Without a newline find
// gives npos and the whole text is taken; "a\r\nb" gives "a".
std::string first_line(std::string_view text) {
  auto cut = text.substr(0, text.find('\n'));
  if (!cut.empty() && cut.back() == '\r') cut.remove_suffix(1);
  return std::string(live::utf16_prefix(cut, 80));
}

}  // namespace

// Tells "no setting" from "off": an empty path or a failed read is unread, while a file that can
// be read is on for "1" (blanks around it allowed) and off for anything else, an empty file
// included.
Preference read_preference(const std::filesystem::path& config) {
  if (config.empty()) return Preference::unread;
  auto text = platform::file::read_file(config / kPreferenceFile, 4096);
  if (!text) return Preference::unread;
  return trim(*text) == "1" ? Preference::on : Preference::off;
}

// A stored setting wins over the session. The session's flag counts only while nothing is stored,
// and then only when signed in.
bool effective_enabled(Preference preference, const SessionStatus& session) {
  if (preference != Preference::unread) return preference == Preference::on;
  return session.kind == SessionStatus::Kind::signed_in && session.flag;
}

// The write is atomic because read_preference takes any content other than "1" as off, so a
// half-written file would read as a choice by the user. Returns false when the folder is not given
// or cannot be made.
bool store_preference(const std::filesystem::path& config, bool enabled) {
  if (config.empty() || !platform::file::create_dirs(config)) return false;
  return platform::file::write_file_atomic(config / kPreferenceFile, enabled ? "1" : "0").has_value();
}

// A setting already in `config` wins, and the old file is then removed without being copied. When
// the copy fails the old file stays, so a later call can try again. The two folders must differ,
// as the old path is removed at the end in either case.
void move_old_preference(const std::filesystem::path& app_data, const std::filesystem::path& config) {
  const auto old = app_data / kPreferenceFile;
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link at the old path is left alone; a
  // missing file ends the call here too.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(old, ec))) return;
  if (!std::filesystem::exists(config / kPreferenceFile, ec)) {
    auto text = platform::file::read_file(old, 4096);
    if (!text || !platform::file::create_dirs(config) ||
        !platform::file::write_file_atomic(config / kPreferenceFile, *text)) {
      ROVU_LOG_WARN(kTarget, fmt::format("[file-streaming] the setting in {} could not move to {}",
                                         old.string(), (config / kPreferenceFile).string()));
      return;
    }
  }
  // The share's state folders go there.
  (void)platform::file::remove_file(old);
}

// Maps an engine error code to text for the page. No code, or one not listed, gets the general
// advice at the end, as an empty optional equals neither string.
std::string user_message(const std::optional<std::string>& code) {
  if (code == "unsupported")
    return "This computer can't show Rovuvirod's share in your home folder: it needs FUSE (the fuse3 "
           "package), with /dev/fuse open to your account for reading and writing.";
  if (code == "root_occupied")
    return "A folder Rovuvirod's share needs is already taken: Rovuvirod in your home folder, or an "
           "organization's folder in Rovuvirod Organizations. Rename or move it, then turn File Streaming "
           "off and on again.";
  return "Rovuvirod couldn't update its share in your home folder. Quit Rovuvirod and reopen it; if it "
         "persists, restart the computer.";
}

// The two hold words differ by the profile key: with one, the account is known but its locations
// are not; without one, the account itself is not known yet.
std::string_view decision_word(const RegistrationDecision& decision) {
  if (std::holds_alternative<ServeDecision>(decision)) return "serve";
  if (std::holds_alternative<RemoveDecision>(decision)) return "remove";
  return std::get<HoldDecision>(decision).profile_key ? "hold-locations" : "hold-identity";
}

// Lists the registered roots that name_in_scope gives a key for under this profile, in the order
// of `registered`. It is both the request body and, in run_pass, the way to see whether an apply
// changed what is mounted.
Json mounted_body(std::string_view profile_key,
                  const std::vector<std::pair<std::string, std::string>>& registered) {
  Json mounted = Json::array();
  for (const auto& [name, path] : registered)
    if (auto key = name_in_scope(profile_key, name)) mounted.push_back({{"key", *key}, {"mountPath", path}});
  return Json{{"mounted", mounted}};
}

// Reads the list from an object's "locations" or from a one-element array. Entries that cannot be
// named are skipped rather than failing the answer, and when none is left the result is a hold for
// this profile, not a removal.
common::Result<RegistrationDecision> decide_locations(const std::string& profile_key, const Json& data) {
  const Json* list = nullptr;
  if (data.is_object() && data.contains("locations"))
    list = &data["locations"];
  else if (data.is_array() && data.size() == 1)
    list = &data[0];
  // Neither shape matched, for example an array of two elements. The caller gets an error, which
  // run_pass turns into a hold.
  if (!list) return common::fail(common::ErrorKind::corrupt, "missing field `locations`");
  auto locations = read_locations(*list);
  if (!locations) return std::unexpected(locations.error());
  std::vector<Location> taken;
  for (auto& l : *locations) {
    // The segment is checked only for a location with a key, and in trimmed form, the form stored
    // below: " .x" is refused because it becomes ".x".
    if (!acceptable_key(l.key) || (!l.key.empty() && !acceptable_segment(trim(l.segment)))) {
      ROVU_LOG_WARN(
          kTarget, fmt::format("[file-streaming] skipping a location the share cannot be named for (team {})",
                               l.team_id));
      continue;
    }
    // The first location with a key stays and later ones are dropped, so each key leads to one
    // root name.
    if (std::ranges::any_of(taken, [&](const Location& t) { return t.key == l.key; })) continue;
    if (!l.key.empty()) l.segment = trim(l.segment);
    taken.push_back(std::move(l));
  }
  if (taken.empty()) return HoldDecision{profile_key};
  // run_pass compares location lists with ==, where order counts. A change of order would pass for
  // a new decision and clear the attempts and the wait.
  sort_locations(taken);
  return ServeDecision{profile_key, std::move(taken)};
}

// Uses ordered_json because the plain json type sorts its keys by name.
std::string status_json(const FileStreamingStatus& s) {
  // The page reads the keys in this order.
  using Ordered = nlohmann::ordered_json;
  // An absent value is written as null, so the key is present either way.
  auto optional = [](const auto& value) { return value ? Ordered(*value) : Ordered(nullptr); };
  Ordered j;
  j["enabled"] = s.enabled;
  j["domainPresent"] = s.domain_present;
  j["finderEnabled"] = s.finder_enabled;
  j["mountPath"] = optional(s.mount_path);
  j["error"] = optional(s.error);
  j["materializedBytes"] = optional(s.materialized_bytes);
  j["hydratingBytes"] = optional(s.hydrating_bytes);
  j["hydratingTotalBytes"] = optional(s.hydrating_total_bytes);
  auto locations = Ordered::array();
  for (const auto& l : s.locations) {
    Ordered one;
    one["teamId"] = l.team_id;
    one["key"] = l.key;
    one["segment"] = l.segment;
    one["mountPath"] = optional(l.mount_path);
    one["domainPresent"] = l.domain_present;
    one["finderEnabled"] = l.finder_enabled;
    locations.push_back(std::move(one));
  }
  j["locations"] = std::move(locations);
  // dump() throws on a string that is not valid UTF-8, so paths, segments and messages must be
  // UTF-8 by now.
  return j.dump();
}

// --- The service -----------------------------------------------------------------------------

Service::Service(ServiceOptions options) : options_(std::move(options)) {}

// Number of failed applies counted in the current state.
uint32_t Service::attempts() {
  std::lock_guard lock(state_mu_);
  return state_.attempts;
}

// Takes a snapshot of what is registered and what is live. A failure to list the registrations is
// recorded in `error` and leaves `registered` empty; the live roots are still collected.
EngineStatus Service::engine_status() {
  EngineStatus status;
  auto& roots = *options_.roots;
  if (auto own = live::own_sync_roots(roots)) {
    for (auto& [name, info] : *own) status.registered.emplace_back(name, info.path.string());
  } else {
    status.error = EngineStatus::Error{own.error().message, own.error().code};
  }
  // The shared pointers are copied under roots.mu and queried after it is released, so the queries
  // do not hold up other users of the roots and an engine stays alive if its root goes meanwhile.
  std::vector<std::shared_ptr<live::LiveEngine>> engines;
  {
    std::lock_guard lock(roots.mu);
    for (auto& [name, root] : roots.roots) {
      status.live.push_back(name);
      engines.push_back(root->engine);
    }
  }
  for (auto& engine : engines) {
    // The total stays unset until one engine answers, so "not known" differs from 0 bytes.
    if (auto bytes = live::request_footprint(engine))
      status.materialized = std::min<uint64_t>(status.materialized.value_or(0) + *bytes, UINT64_MAX);
    if (auto h = live::hydrating_totals(*engine)) {
      // Adds both halves over the engines: (10, 100) and (5, 50) give (15, 150).
      auto sum = status.hydrating.value_or(std::pair<uint64_t, uint64_t>{0, 0});
      status.hydrating = std::pair{sum.first + h->first, sum.second + h->second};
    }
  }
  return status;
}

// Carries out a decision and returns the status read afterwards. Serving is left to serve_share;
// remove and hold stop the live roots the decision does not keep, then retire registrations it
// does not keep. Both callers hold `pass_mu_`.
EngineStatus Service::apply_registration(const RegistrationDecision& decision) {
  auto& roots = *options_.roots;
  std::optional<live::ShareError> failure;
  if (auto* serve = std::get_if<ServeDecision>(&decision)) {
    if (auto r = live::serve_share(roots, serve->profile_key, serve->locations); !r) failure = r.error();
  } else {
    // Roots are moved out of the map under roots.mu and stopped after it is released, so the lock
    // is not held during the stops.
    std::vector<std::unique_ptr<live::LiveRoot>> taken;
    {
      std::lock_guard lock(roots.mu);
      // erase returns the next position, so the iterator advances by hand only for a root that
      // stays.
      for (auto it = roots.roots.begin(); it != roots.roots.end();) {
        if (!keeps(decision, it->first)) {
          taken.push_back(std::move(it->second));
          it = roots.roots.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& root : taken) {
      if (failure) break;  // the rest are released as they are
      if (auto r = live::stop_root(roots, std::move(root), true); !r) failure = r.error();
    }
    // Registrations are retired only when every stop succeeded, and are read afresh so that the
    // list reflects those stops.
    if (!failure) {
      auto own = live::own_sync_roots(roots);
      if (!own) {
        failure = own.error();
      } else {
        for (auto& [name, info] : *own) {
          if (keeps(decision, name)) continue;
          if (auto r = live::retire_sync_root(roots, info); !r) {
            failure = r.error();
            break;
          }
        }
      }
    }
  }
  // Read after a failure as well, so the caller sees what was done before it. The failure of the
  // apply then replaces an error from the reading.
  auto status = engine_status();
  if (failure) status.error = EngineStatus::Error{failure->message, failure->code};
  return status;
}

// Builds the page's status from the stored decision, not from the one of the current pass. A hold
// is never stored, so while the locations cannot be read the page can go on listing those of the
// last serve decision.
FileStreamingStatus Service::published_status(bool enabled, const EngineStatus& status) {
  FileStreamingStatus out;
  std::optional<ServeDecision> serve;
  std::optional<std::string> attention;
  {
    std::lock_guard lock(state_mu_);
    attention = state_.attention;
    if (state_.decision)
      if (auto* s = std::get_if<ServeDecision>(&*state_.decision)) serve = *s;
  }
  auto registered_path = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [n, path] : status.registered)
      if (n == name) return path;
    return std::nullopt;
  };
  if (serve) {
    // The share counts as present only when every location is registered, while the mount path is
    // that of the first registered one. With two locations and only the second registered,
    // `domain_present` is false and `mount_path` is the second's path.
    out.domain_present = true;
    for (const auto& l : serve->locations) {
      auto path = registered_path(root_name_of(serve->profile_key, l.key));
      out.locations.push_back({l.team_id, l.key, l.segment, path, path.has_value(), true});
      out.domain_present = out.domain_present && path.has_value();
      if (!out.mount_path && path) out.mount_path = path;
    }
  } else {
    // With no serve decision there are no locations to check, so one registered root is enough.
    out.domain_present = !status.registered.empty();
    if (!status.registered.empty()) out.mount_path = status.registered.front().second;
  }
  out.finder_enabled = true;
  // The attention text of repeated failures goes before the error of this status. The raw message
  // goes to the debug log, and the page gets the fixed text for its code.
  if (attention) {
    out.error = attention;
  } else if (status.error) {
    ROVU_LOG_DEBUG(kTarget, fmt::format("[file-streaming] the share reported: {}", status.error->message));
    out.error = user_message(status.error->code);
  }
  out.materialized_bytes = status.materialized;
  if (status.hydrating) {
    out.hydrating_bytes = status.hydrating->first;
    out.hydrating_total_bytes = status.hydrating->second;
  }
  out.enabled = enabled;
  return out;
}

// Tells the controller which roots are mounted and turns its answer into a decision. Transport
// errors pass through unchanged, a status outside 200-299 is `unavailable`, and an answer that is
// not JSON or has no result is `corrupt`. run_pass answers each of them with a hold.
common::Result<RegistrationDecision> Service::ask_locations(const std::string& profile_key,
                                                            const EngineStatus& before) {
  if (!options_.controller)
    return common::fail(common::ErrorKind::unavailable, "the controller transport is not written yet");
  auto client = options_.controller();
  if (!client) return std::unexpected(client.error());
  ControllerRequest request;
  request.procedure = std::string(kLocationsProcedure);
  request.body = mounted_body(profile_key, before.registered).dump();
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout = std::chrono::seconds(5);
  auto response = (*client)->send(request);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299)
    return common::fail(common::ErrorKind::unavailable,
                        fmt::format("fileStreaming.locations: HTTP {}", response->status));
  auto json = parse_controller_answer(response->body);
  if (!json)
    return common::fail(common::ErrorKind::corrupt,
                        fmt::format("fileStreaming.locations: invalid JSON: {}", json.error().message));
  auto data = trpc_result_data(*json);
  if (!data) return common::fail(common::ErrorKind::corrupt, "fileStreaming.locations: no result");
  auto decision = decide_locations(profile_key, *data);
  if (!decision)
    return common::fail(decision.error().kind,
                        fmt::format("fileStreaming.locations: {}", decision.error().message));
  return decision;
}

// Logs a decision when it changes, then again every ten minutes while it is unsettled. Agreement
// without an error is logged once and then stays quiet.
void Service::log_decision(const std::string& base, std::string_view step, const std::string& line,
                           bool error_free, uint32_t attempts) {
  // "apply" and "skip-backoff" share one key; otherwise the switching between them during retries
  // would log a new decision each time.
  const std::string key = base + (step == "agrees" ? " next=agrees" : " next=converge");
  const auto now = options_.clock->steady_now();
  std::optional<std::string> text;
  {
    std::lock_guard lock(log_mu_);
    if (last_key_ != key) {
      last_key_ = key;
      first_seen_ = last_logged_ = now;
      text = "decision: " + line;
    } else if (!(step == "agrees" && error_free) && now - last_logged_ >= kPersistEvery) {
      // Only the time of the last line moves; `first_seen_` stays, so repeated lines show a
      // growing age, about 600 s and then 1200 s.
      last_logged_ = now;
      text = fmt::format("decision persists: {} attempts={} since={}s", line, attempts,
                         std::chrono::duration_cast<std::chrono::seconds>(now - first_seen_).count());
    }
  }
  if (text) ROVU_LOG_INFO(kTarget, fmt::format("[file-streaming] {}", *text));
}

// One pass: identity, decision, comparison, apply, events, status. `pass_mu_` is held throughout,
// the controller request and the callbacks included, so a callback must not wait for another pass.
FileStreamingStatus Service::run_pass() {
  std::lock_guard pass(pass_mu_);
  // During an uninstall a pass must not register roots again, so it returns a default status
  // before it reads or changes anything.
  if (options_.uninstalling && options_.uninstalling->load()) return {};
  const Preference pref = read_preference(options_.config);
  const SessionStatus session = options_.session ? options_.session() : SessionStatus{};
  const bool signed_in = session.kind == SessionStatus::Kind::signed_in;
  const bool enabled = effective_enabled(pref, session);

  // Whose share: none, not known yet, or the profile key of the account.
  enum class Identity : uint8_t { none, undetermined, key } identity = Identity::none;
  std::string profile;
  if (pref != Preference::off) {
    // An unknown session must not lead to a removal, since the account may still turn out to be
    // signed in.
    if (session.kind == SessionStatus::Kind::unknown) {
      identity = Identity::undetermined;
    } else if (signed_in && !(pref == Preference::unread && !session.flag)) {
      auto user = trim(session.account_id.value_or(""));
      auto org = trim(session.organization_id.value_or(""));
      // Both ids must be present, though the profile key is made from the account alone. If either
      // is blank the decision is remove.
      if (!user.empty() && !org.empty()) {
        identity = Identity::key;
        profile = auth::profile_key(user);
      }
    }
  }

  // Taken before the request because it supplies the mounted list sent there, and it is also what
  // the decision is compared with.
  const EngineStatus before = engine_status();
  RegistrationDecision decision = RemoveDecision{};
  if (identity == Identity::undetermined) {
    decision = HoldDecision{};
  } else if (identity == Identity::key) {
    auto asked = ask_locations(profile, before);
    if (!asked) {
      ROVU_LOG_DEBUG(kTarget, fmt::format("[file-streaming] holding: the locations are unread ({})",
                                          asked.error().message));
      // A failed request says nothing about which locations exist, so roots are held rather than
      // removed.
      decision = HoldDecision{profile};
    } else {
      decision = std::move(*asked);
    }
  }

  auto same = [](const RegistrationDecision& a, const RegistrationDecision& b) {
    // The index test makes the std::get calls below valid; two remove decisions are equal with no
    // more to compare.
    if (a.index() != b.index()) return false;
    if (auto* s = std::get_if<ServeDecision>(&a)) {
      auto& t = std::get<ServeDecision>(b);
      return s->profile_key == t.profile_key && s->locations == t.locations;
    }
    if (auto* h = std::get_if<HoldDecision>(&a))
      return h->profile_key == std::get<HoldDecision>(b).profile_key;
    return true;
  };
  std::optional<Clock::time_point> retry_at;
  uint32_t attempts = 0;
  {
    std::lock_guard lock(state_mu_);
    // A hold is not stored. Without a profile key it leaves the state alone; with one, it clears a
    // state that belongs to another profile's serve decision or to a removal.
    if (auto* hold = std::get_if<HoldDecision>(&decision)) {
      if (hold->profile_key) {
        const auto& current = state_.decision;
        bool keep = !current || same(*current, decision);
        if (current)
          if (auto* s = std::get_if<ServeDecision>(&*current))
            keep = keep || s->profile_key == *hold->profile_key;
        if (!keep) {
          state_ = State{};
        }
      }
    } else if (!state_.decision || !same(*state_.decision, decision)) {
      // A new decision starts with a fresh state, so it does not sit out the wait earned by the
      // failures of the previous one.
      state_ = State{};
      state_.decision = decision;
    }
    retry_at = state_.retry_at;
    attempts = state_.attempts;
  }

  bool agrees;
  if (std::holds_alternative<HoldDecision>(decision)) {
    // A hold agrees when no root lies outside what it keeps; it does not ask for missing roots to
    // be served.
    agrees =
        std::ranges::all_of(before.registered, [&](const auto& r) { return keeps(decision, r.first); }) &&
        std::ranges::all_of(before.live, [&](const auto& n) { return keeps(decision, n); });
  } else if (std::holds_alternative<RemoveDecision>(decision)) {
    agrees = before.registered.empty() && before.live.empty();
  } else {
    auto wanted = root_names(decision);
    // Compared as sets, so order does not matter, and both sides must match: with A and B wanted
    // and registered but only A live, the decision is applied again.
    std::set<std::string> w(wanted.begin(), wanted.end()), r, l(before.live.begin(), before.live.end());
    for (const auto& [name, path] : before.registered) r.insert(name);
    agrees = w == r && w == l;
  }
  const auto now = options_.clock->steady_now();
  std::string step = agrees ? "agrees" : (!retry_at || *retry_at <= now) ? "apply" : "skip-backoff";

  std::string base =
      fmt::format("pref={} desired={} code={}", enabled ? "on" : "off", decision_word(decision),
                  before.error && before.error->code ? *before.error->code : "none");
  // Without a code the message joins the base, and so the log key, so that two different errors
  // without codes count as a change.
  if (before.error && !before.error->code) base += " message=" + first_line(before.error->message);
  std::string line = base + " next=" + step;
  if (step == "skip-backoff") {
    // Rounds up to whole seconds: 1500 ms left reads as 2s.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*retry_at - now).count();
    line = base + fmt::format(" next=skip-backoff(retry in {}s)", (ms + 999) / 1000);
  }
  log_decision(base, step, line, !before.error, attempts);

  EngineStatus status = before;
  if (step == "agrees") {
    // An agreeing hold does not clear the retry state, because it has not confirmed that a serve
    // or remove decision was reached.
    if (!std::holds_alternative<HoldDecision>(decision)) {
      std::lock_guard lock(state_mu_);
      state_.reset();
    }
  } else if (step == "apply") {
    status = apply_registration(decision);
    if (!status.error) {
      {
        std::lock_guard lock(state_mu_);
        state_.reset();
      }
      std::string serving;
      for (const auto& n : status.live) serving += (serving.empty() ? "" : ", ") + n;
      ROVU_LOG_INFO(kLiveTarget, fmt::format("[file-streaming] registration applied; serving {}",
                                             serving.empty() ? "nothing" : serving));
      // The request of this pass carried the mount list from before the apply. `wake` is called
      // only when that list has changed, so passes that change nothing do not trigger it.
      if (auto* s = std::get_if<ServeDecision>(&decision))
        if (mounted_body(s->profile_key, status.registered) !=
                mounted_body(s->profile_key, before.registered) &&
            options_.wake)
          options_.wake();
    } else {
      bool log_attention = false;
      uint32_t failed;
      std::optional<std::string> attention;
      {
        std::lock_guard lock(state_mu_);
        failed = ++state_.attempts;
        // Counted from `now`, taken before the apply, so a slow apply uses up part of the wait.
        state_.retry_at = now + state_.backoff;
        state_.backoff = std::min<std::chrono::seconds>(state_.backoff * 2, kMaxBackoff);
        // The first four failures are treated as not settled yet; from the fifth on the page gets
        // the attention text.
        if (failed < 5) {
          state_.attention.reset();
        } else {
          state_.attention = user_message(status.error->code);
          attention = state_.attention;
          // Sets both flags at once, so the attention warning is logged once per state while the
          // failure itself is logged every time.
          if (!state_.attention_logged) state_.attention_logged = log_attention = true;
        }
      }
      if (failed < 5) {
        ROVU_LOG_INFO(kTarget, fmt::format("[file-streaming] registration not settled yet ({}); retrying",
                                           status.error->message));
      } else {
        ROVU_LOG_WARN(kTarget,
                      fmt::format("[file-streaming] registration failed ({})", status.error->message));
        if (log_attention)
          ROVU_LOG_WARN(kLiveTarget, fmt::format("[file-streaming] share needs attention: {}", *attention));
      }
    }
  }

  if (std::holds_alternative<ServeDecision>(decision)) {
    const bool wanted = !status.live.empty();
    // exchange returns the earlier value, which shows the change from off to on. Only that change
    // asks for the engines to be woken, as events may have been missed while they were not wanted.
    const bool was = events_wanted_.exchange(wanted);
    if (!was && wanted) resync_pending_ = true;
    if (!wanted) resync_pending_ = false;
    if (options_.events_changed) options_.events_changed();
    if (wanted) {
      if (options_.read_reporter && options_.clock)
        start_read_reporter(options_.read_reporter, *options_.clock, options_.stop);
      if (resync_pending_) {
        wake_all_engines();
        resync_pending_ = false;
      }
    }
  } else if (std::holds_alternative<RemoveDecision>(decision)) {
    // Removal turns events off; a hold reaches neither branch and leaves them as they were.
    events_wanted_ = false;
    resync_pending_ = false;
    if (options_.events_changed) options_.events_changed();
  }
  return published_status(enabled, status);
}

// The earlier of the retry time and 30 s from now: a retry due in 10 s gives 10 s, one due in 100
// s gives 30 s, and that pass merely reports the backoff. A retry time already past gives 30 s
// too.
Clock::time_point Service::next_pass(Clock::time_point now) {
  std::lock_guard lock(state_mu_);
  if (state_.retry_at && *state_.retry_at > now && *state_.retry_at - now < kPassAtLatest)
    return *state_.retry_at;
  return now + kPassAtLatest;
}

// Returns a copy, so the caller can use it without `state_mu_`.
std::optional<ServeDecision> Service::current_serve() {
  std::lock_guard lock(state_mu_);
  if (state_.decision)
    if (auto* s = std::get_if<ServeDecision>(&*state_.decision)) return *s;
  return std::nullopt;
}

// Waits for a running pass, then removes at once, without regard to the setting, a retry wait or
// the uninstalling flag. The retry state is cleared even on failure, and the returned text is the
// raw message, not the one for the page.
std::optional<std::string> Service::remove_everything() {
  std::lock_guard pass(pass_mu_);
  auto status = apply_registration(RemoveDecision{});
  events_wanted_ = false;
  if (options_.events_changed) options_.events_changed();
  {
    std::lock_guard lock(state_mu_);
    state_ = State{};
  }
  if (status.error) return status.error->message;
  return std::nullopt;
}

void Service::wake_all_engines() {
  for (auto& engine : live::served_engines(*options_.roots)) live::wake_engine(*engine);
}

}  // namespace rovuvirod::desktop::file_streaming
