#include "session/session_service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "http_client.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/time.h"
#include "rovuvirod/common/url.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/crypto/sha256.h"
#include "session/claims.h"
#include "session/form.h"

namespace rovuvirod::desktop::auth {
namespace {

using Ordered = nlohmann::ordered_json;
using Kind = AuthErrorKind;

constexpr std::string_view kAuthTarget = "rovuvirod_desktop_lib::auth";
constexpr std::string_view kWebTarget = "rovuvirod_desktop_lib::web_auth_session";
constexpr uint64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s || blank(*s)) return std::nullopt;
  return s;
}

// The organisation a call serves: the requested one when it has a session,
// else the focused one (none: the unscoped session).
std::optional<std::string> target_of(const std::optional<StoredSessions>& sessions,
                                     const std::optional<std::string>& org) {
  if (org && sessions && sessions->sessions.contains(*org)) return org;
  return sessions ? sessions->focused_org : std::nullopt;
}

const StoredSession* resolve(const std::optional<StoredSessions>& sessions,
                             const std::optional<std::string>& org) {
  if (!sessions) return nullptr;
  if (org) {
    auto it = sessions->sessions.find(*org);
    return it == sessions->sessions.end() ? nullptr : &it->second;
  }
  return sessions->current();
}

bool is_refusal(Kind k) {
  return k == Kind::organization_not_authorized || k == Kind::organization_sign_in_required ||
         k == Kind::session_rejected;
}

std::string unix_rfc3339(uint64_t seconds) {
  common::Rfc3339Time t{.utc = std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(seconds)))};
  return common::format_rfc3339(t, common::Rfc3339Fraction::none);
}

// Whether the text starts or ends with Unicode white space (White_Space=yes).
bool has_edge_space(std::string_view t) {
  static constexpr char32_t kSpaces[] = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  auto is_space = [](char32_t c) {
    return std::find(std::begin(kSpaces), std::end(kSpaces), c) != std::end(kSpaces);
  };
  auto decode = [](std::string_view s) -> char32_t {  // one UTF-8 sequence, or 0xFFFD
    const auto b0 = static_cast<unsigned char>(s[0]);
    const std::size_t n = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || s.size() < n) return 0xFFFD;
    char32_t c = n == 1 ? b0 : b0 & (0xFF >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return c;
  };
  std::size_t last = t.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(t[last]) & 0xC0) == 0x80) --last;
  return is_space(decode(t)) || is_space(decode(t.substr(last)));
}

}  // namespace

std::string_view trigger_text(TokenUse use) {
  switch (use) {
    case TokenUse::before_use:
      return "before_use";
    case TokenUse::token_push:
      return "token_push";
    case TokenUse::force_refresh:
      return "force_refresh";
  }
  return "before_use";
}

common::Expected<StoredSession, AuthErrorKind> session_from_authenticate_response(
    const WorkOSAuthenticateResponse& reply, const StoredSession* previous,
    std::optional<std::string> login_time, const ExpectedOrganization& expected,
    common::Clock::WallTime now) {
  const auto claims = decode_access_token_claims(reply.access_token);
  if (!claims) return std::unexpected(claims.error());
  if (claims->exp > kLastSecond) return std::unexpected(Kind::protocol_error);
  StoredSession s;
  s.access_token = reply.access_token;
  s.expires_at = unix_rfc3339(claims->exp);
  const auto reply_org = non_blank(reply.organization_id);
  const auto claim_org = non_blank(claims->org_id);
  if (std::holds_alternative<TakeReply>(expected)) {
    s.organization_id = reply_org ? reply_org : claim_org;
  } else if (const auto* must = std::get_if<MustBe>(&expected)) {
    if (claim_org != must->org || (reply_org && *reply_org != must->org))
      return std::unexpected(Kind::protocol_error);
    s.organization_id = must->org;
  }
  if (!non_blank(reply.refresh_token)) return std::unexpected(Kind::protocol_error);
  s.refresh_token = *reply.refresh_token;
  if (reply.user) {
    s.user = {reply.user->id, reply.user->email, reply.user->first_name, reply.user->last_name,
              reply.user->profile_picture_url};
  } else if (previous) {
    s.user = previous->user;
  } else {
    return std::unexpected(Kind::protocol_error);
  }
  s.login_at = login_time ? *login_time : previous ? previous->login_at : common::format_rfc3339(now);
  if (!s.is_consistent()) return std::unexpected(Kind::protocol_error);
  return s;
}

common::Expected<bool, AuthErrorKind> needs_refresh(const StoredSession& session, common::Clock::WallTime now,
                                                    TokenUse use) {
  if (use == TokenUse::force_refresh) return true;
  std::chrono::milliseconds margin = std::chrono::seconds(300);
  if (use == TokenUse::before_use)
    if (const auto claims = decode_access_token_claims(session.access_token);
        claims && claims->iat && claims->iat->is_number_integer()) {
      const auto exp = static_cast<__int128>(claims->exp);
      const auto iat = static_cast<__int128>(claims->iat->is_number_unsigned()
                                                 ? static_cast<__int128>(claims->iat->get<uint64_t>())
                                                 : static_cast<__int128>(claims->iat->get<int64_t>()));
      const __int128 lifetime = exp - iat;
      if (lifetime >= 1 && lifetime < 600)
        margin = std::chrono::milliseconds(static_cast<int64_t>(lifetime) * 500);
    }
  const auto expires = common::parse_rfc3339(session.expires_at);
  if (!expires) return std::unexpected(Kind::credentials_corrupt);
  return now + margin >= expires->time_point();
}

std::optional<StoredSessions> forget_session(StoredSessions s, const std::optional<std::string>& org) {
  if (org) {
    s.sessions.erase(*org);
    if (s.focused_org == org)
      s.focused_org =
          s.sessions.empty() ? std::nullopt : std::optional<std::string>(s.sessions.begin()->first);
  } else {
    s.unscoped.reset();
    if (!s.focused_org && !s.sessions.empty()) s.focused_org = s.sessions.begin()->first;
  }
  if (!s.current()) return std::nullopt;
  return s;
}

StoredSessions focus_organization(StoredSessions sessions, const std::string& org,
                                  std::optional<StoredSession> session) {
  if (session) sessions.sessions.insert_or_assign(org, std::move(*session));
  sessions.focused_org = org;
  sessions.unscoped.reset();
  return sessions;
}

std::string random_token() {
  std::array<uint8_t, 32> bytes{};
  crypto::random_bytes(bytes);
  return common::base64url_encode(bytes);
}

std::string code_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256(common::byte_view(verifier));
  return common::base64url_encode(std::span<const uint8_t>(digest.data(), digest.size()));
}

std::string build_authorize_url(std::string_view base, std::string_view client_id, std::string_view verifier,
                                std::string_view state, bool sign_up, const std::optional<std::string>& org,
                                bool fresh_login) {
  std::string query;
  if (org) append_pair(query, "organization_id", *org);
  append_pair(query, "client_id", client_id);
  append_pair(query, "code_challenge_method", "S256");
  append_pair(query, "code_challenge", code_challenge(verifier));
  append_pair(query, "provider", "authkit");
  append_pair(query, "redirect_uri", "rovuvirod://auth/callback");
  append_pair(query, "response_type", "code");
  append_pair(query, "scope", "openid profile email offline_access");
  append_pair(query, "state", state);
  append_pair(query, "screen_hint", sign_up ? "sign-up" : "sign-in");
  if (fresh_login) append_pair(query, "max_age", "0");
  return std::string(base) + "/user_management/authorize?" + query;
}

common::Expected<std::string, AuthErrorKind> parse_callback(std::string_view link,
                                                            std::string_view expected_state) {
  const auto url = common::parse_url(link);
  if (!url || url->scheme != "rovuvirod" || url->host != "auth" || url->path != "/callback")
    return std::unexpected(Kind::protocol_error);
  std::optional<std::string> state, code;
  for (auto& [key, value] : form_pairs(url->query.value_or(""))) {
    auto* slot = key == "state" ? &state : key == "code" ? &code : nullptr;
    if (!slot) continue;
    if (*slot) return std::unexpected(Kind::protocol_error);
    *slot = std::move(value);
  }
  if (!state || *state != expected_state || !code || code->empty())
    return std::unexpected(Kind::protocol_error);
  return std::move(*code);
}

SessionService::SessionService(SessionConfig config)
    : config_(std::move(config)), clock_(config_.clock ? *config_.clock : common::real_clock()) {}

void SessionService::set_changed_publisher(std::function<void(const std::string&)> emit) {
  std::lock_guard lock(state_mutex_);
  emit_changed_ = std::move(emit);
}

void SessionService::set_token_pusher(std::function<std::optional<std::string>()> push,
                                      std::function<void()> wake) {
  std::lock_guard lock(state_mutex_);
  push_tokens_ = std::move(push);
  wake_pusher_ = std::move(wake);
}

void SessionService::publish_status(const State& s) {
  status_.publish(s.sessions ? derive_session_status(*s.sessions) : signed_out_status());
}

void SessionService::publish_session_changed(const std::optional<StoredSessions>& sessions) {
  if (!emit_changed_) return;
  emit_changed_(page_status_json(sessions ? session_view(*sessions) : SessionView{}));
}

common::Expected<void, AuthErrorKind> SessionService::ensure_state_ready(State& s, std::string_view trigger) {
  if (s.unsaved) {
    if (!s.sessions) return std::unexpected(Kind::persistence_failed);
    if (auto saved = config_.store.save_sessions(*s.sessions); !saved)
      return std::unexpected(Kind::persistence_failed);
    s.unsaved = false;
    return {};
  }
  SessionLoad load = auth::load_session_state(config_.store, clock_, trigger);
  switch (load.outcome) {
    case SessionLoad::Outcome::missing:
      s.sessions.reset();
      break;
    case SessionLoad::Outcome::loaded:
      s.sessions = std::move(load.sessions);
      break;
    case SessionLoad::Outcome::corrupt:
      return std::unexpected(Kind::credentials_corrupt);
    case SessionLoad::Outcome::unavailable:
      return std::unexpected(Kind::credential_store_unavailable);
  }
  s.loaded = true;
  publish_status(s);
  return {};
}

common::Expected<SessionView, AuthErrorKind> SessionService::commit_state(State& s, StoredSessions next) {
  SessionView view = session_view(next);
  s.sessions = std::move(next);
  s.loaded = true;
  s.unsaved = true;
  publish_status(s);
  if (!config_.store.save_sessions(*s.sessions)) return std::unexpected(Kind::persistence_failed);
  s.unsaved = false;
  return view;
}

common::Expected<void, AuthErrorKind> SessionService::clear_after_rejection(State& s) {
  if (auto cleared = auth::clear_credentials(config_.store, clock_, "session_rejected", config_.app_data);
      !cleared)
    return cleared;
  s.sessions.reset();
  s.loaded = true;
  s.unsaved = false;
  publish_status(s);
  return {};
}

void SessionService::write_record(State& s, bool wildcard, std::optional<std::string> org,
                                  std::optional<AuthErrorKind> failure) {
  s.record = RefreshRecord{revision_.fetch_add(1) + 1, wildcard, std::move(org), failure};
}

common::Expected<WorkOSAuthenticateResponse, AuthErrorKind> SessionService::refresh_request(
    const StoredSession& session, const std::optional<std::string>& org) {
  Ordered body = Ordered::object();
  body["client_id"] = config_.client_id;
  body["grant_type"] = "refresh_token";
  body["organization_id"] = org ? Ordered(*org) : Ordered(nullptr);
  body["refresh_token"] = session.refresh_token;
  return workos_authenticate(config_.identity, body.dump());
}

common::Expected<AccessTokenResult, AuthErrorKind> SessionService::get_access_token(
    const std::optional<std::string>& org, TokenUse use, std::string_view trigger) {
  const auto start = clock_.steady_now();
  const uint64_t r0 = revision_.load();
  std::unique_lock lock(state_mutex_);
  const uint64_t r1 = revision_.load();
  common::Expected<AccessTokenResult, AuthErrorKind> result;
  const auto& rec = state_.record;
  if (r1 != r0 && rec && rec->revision == r1 &&
      (rec->wildcard || rec->org == target_of(state_.sessions, org))) {
    if (rec->failure) {
      result = std::unexpected(*rec->failure);
    } else if (const StoredSession* s = resolve(state_.sessions, target_of(state_.sessions, org))) {
      result = AccessTokenResult{
          s->access_token, std::string(auth::session_age_bucket(s->login_at, clock_.now())), "refreshed"};
    } else {
      result = std::unexpected(Kind::signed_out);
    }
  } else {
    result = token_locked(state_, org, use, trigger);
  }
  // A forced refresh of the focused session wakes the pusher once the lock is free.
  const bool wake = std::exchange(wake_pusher_pending_, false);
  const auto wake_pusher = wake_pusher_;
  lock.unlock();
  if (wake && wake_pusher) wake_pusher();
  AccountAction a = result ? AccountAction{"session.access_token",
                                           trigger,
                                           "success",
                                           "none",
                                           "signed_in",
                                           start,
                                           result->source,
                                           result->session_age_bucket}
                           : failure_action("session.access_token", trigger, result.error(), start, "none");
  log_account_action(a, clock_);
  return result;
}

common::Expected<AccessTokenResult, AuthErrorKind> SessionService::token_locked(
    State& s, const std::optional<std::string>& org, TokenUse use, std::string_view trigger) {
  if (!s.loaded && !s.unsaved)
    if (auto ready = ensure_state_ready(s, trigger); !ready) return std::unexpected(ready.error());
  auto cached = [&](const StoredSession& one) {
    return AccessTokenResult{one.access_token,
                             std::string(auth::session_age_bucket(one.login_at, clock_.now())), "cached"};
  };
  const StoredSession* session = resolve(s.sessions, org);
  if (!session) return std::unexpected(Kind::signed_out);
  auto due = needs_refresh(*session, clock_.now(), use);
  if (!due) return std::unexpected(due.error());
  if (!*due) return cached(*session);
  if (auto ready = ensure_state_ready(s, trigger); !ready) return std::unexpected(ready.error());
  session = resolve(s.sessions, org);
  if (!session) return std::unexpected(Kind::signed_out);
  due = needs_refresh(*session, clock_.now(), use);
  if (!due) return std::unexpected(due.error());
  if (!*due) return cached(*session);

  const std::optional<std::string> target = org ? org : s.sessions->focused_org;
  const StoredSession previous = *session;
  auto reply = refresh_request(previous, target);
  if (!reply) {
    const Kind kind = reply.error();
    if (!is_refusal(kind)) {
      write_record(s, false, target, kind);
      return std::unexpected(kind);
    }
    const auto focus_before = s.sessions->focused_org;
    auto reduced = forget_session(*s.sessions, target);
    if (!reduced) {
      if (auto cleared = clear_after_rejection(s); !cleared) {
        write_record(s, true, std::nullopt, cleared.error());
        return std::unexpected(cleared.error());
      }
      write_record(s, true, std::nullopt, kind);
      publish_session_changed(std::nullopt);
      return std::unexpected(kind);
    }
    const bool focus_moved = reduced->focused_org != focus_before;
    (void)commit_state(s, std::move(*reduced));  // an unsaved state is saved by the next ready check
    write_record(s, false, target, kind);
    if (focus_moved) publish_session_changed(s.sessions);
    ROVU_LOG_INFO(
        kAuthTarget,
        fmt::format("[auth] forgot an organization session WorkOS will not refresh: {}", code(kind)));
    return std::unexpected(kind);
  }
  const ExpectedOrganization expected = target ? ExpectedOrganization(MustBe{*target}) : Unscoped{};
  auto fresh = session_from_authenticate_response(*reply, &previous, std::nullopt, expected, clock_.now());
  if (!fresh) {
    write_record(s, false, target, fresh.error());
    return std::unexpected(fresh.error());
  }
  StoredSessions next = *s.sessions;
  if (target)
    next.sessions.insert_or_assign(*target, *fresh);
  else
    next.unscoped = *fresh;
  const bool focused = target == next.focused_org;
  if (auto committed = commit_state(s, std::move(next)); !committed) {
    write_record(s, false, target, Kind::persistence_failed);
    if (focused) publish_status(s);
    return std::unexpected(Kind::persistence_failed);
  }
  write_record(s, false, target, std::nullopt);
  if (focused) {
    publish_session_changed(s.sessions);
    if (use == TokenUse::force_refresh) wake_pusher_pending_ = true;
  }
  return AccessTokenResult{fresh->access_token,
                           std::string(auth::session_age_bucket(fresh->login_at, clock_.now())), "refreshed"};
}

StoredRead SessionService::read_stored_sessions(std::string_view source) {
  std::lock_guard lock(state_mutex_);
  State& s = state_;
  if (s.unsaved && s.sessions) {
    if (config_.store.save_sessions(*s.sessions)) s.unsaved = false;
    return {StoredRead::Kind::sessions, *s.sessions};
  }
  SessionLoad load = auth::load_session_state(config_.store, clock_, source);
  switch (load.outcome) {
    case SessionLoad::Outcome::missing:
      s.loaded = true;
      s.sessions.reset();
      status_.publish(signed_out_status());
      return {StoredRead::Kind::signed_out, {}, Kind::signed_out};
    case SessionLoad::Outcome::loaded:
      s.sessions = std::move(load.sessions);
      s.loaded = true;
      publish_status(s);
      return {StoredRead::Kind::sessions, *s.sessions};
    case SessionLoad::Outcome::corrupt:
      status_.publish(signed_out_status());
      return {StoredRead::Kind::unavailable, {}, Kind::credentials_corrupt};
    case SessionLoad::Outcome::unavailable:
      break;
  }
  return {StoredRead::Kind::unavailable, {}, Kind::credential_store_unavailable};
}

common::Expected<std::optional<StoredSessions>, AuthErrorKind> SessionService::ready_sessions(
    std::string_view trigger) {
  std::lock_guard lock(state_mutex_);
  if (state_.unsaved || !state_.loaded)
    if (auto ready = ensure_state_ready(state_, trigger); !ready) return std::unexpected(ready.error());
  return state_.sessions;
}

std::optional<StoredSessions> SessionService::sessions_copy() const {
  std::lock_guard lock(state_mutex_);
  return state_.sessions;
}

// --- Interactive sign-in ------------------------------------------------------------------------

uint64_t SessionService::begin_attempt() {
  std::optional<Pending> dropped;
  std::lock_guard lock(pending_mutex_);
  const uint64_t attempt = attempts_.fetch_add(1) + 1;
  dropped = std::exchange(pending_, std::nullopt);  // wakes a sign-in still waiting
  return attempt;
}

bool SessionService::attempt_waiting() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.has_value();
}

SignInDelivery SessionService::deliver_callback(std::string_view link) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_) return SignInDelivery::no_sign_in_waiting;
    const auto url = common::parse_url(link);
    if (!url) return SignInDelivery::state_mismatch;
    std::optional<std::string> state;
    int states = 0;
    for (auto& [key, value] : form_pairs(url->query.value_or("")))
      if (key == "state") {
        ++states;
        state = std::move(value);
      }
    if (states != 1 || *state != pending_->state) return SignInDelivery::state_mismatch;
    taken = std::exchange(pending_, std::nullopt);
  }
  return taken->sender.send(std::string(link)) ? SignInDelivery::delivered
                                               : SignInDelivery::no_sign_in_waiting;
}

common::Expected<std::string, AuthErrorKind> SessionService::open_and_wait(const std::string& url,
                                                                           uint64_t attempt,
                                                                           const std::string& state) {
  auto [sender, receiver] = common::make_channel<std::string>();
  {
    std::lock_guard lock(pending_mutex_);
    if (attempts_.load() != attempt) return std::unexpected(Kind::cancelled);
    pending_ = Pending{std::move(sender), state, attempt};
  }
  auto clear_mine = [&] {
    std::optional<Pending> dropped;
    std::lock_guard lock(pending_mutex_);
    if (pending_ && pending_->attempt == attempt) dropped = std::exchange(pending_, std::nullopt);
  };
  if (auto opened = platform::browser::open_with_system_handler(url, config_.browser); !opened) {
    ROVU_LOG_WARN(kWebTarget,
                  fmt::format("[auth] could not open the system browser: {}", opened.error().message));
    clear_mine();
    return std::unexpected(Kind::service_unavailable);
  }
  std::string link;
  const auto got = receiver.receive(clock_, clock_.steady_now() + config_.callback_wait, link);
  clear_mine();
  if (got != common::ChannelReceiver<std::string>::Received::item) return std::unexpected(Kind::cancelled);
  return link;
}

common::Expected<StoredSessions, AuthErrorKind> SessionService::commit_sessions(State& s, StoredSessions next,
                                                                                bool publish,
                                                                                std::string* bucket) {
  const auto focus = next.focused_org;
  auto committed = commit_state(s, std::move(next));
  write_record(s, false, focus, committed ? std::nullopt : std::optional<Kind>(committed.error()));
  if (!committed) {
    if (s.sessions) publish_session_changed(s.sessions);
    return std::unexpected(committed.error());
  }
  if (publish) publish_session_changed(s.sessions);
  if (bucket) *bucket = current_session_age_bucket(*s.sessions, clock_.now());
  return *s.sessions;
}

common::Expected<StoredSessions, AuthErrorKind> SessionService::sign_in_locked(
    bool sign_up, const std::optional<std::string>& org, uint64_t attempt, std::string* bucket) {
  const uint64_t signouts = signouts_.load();
  revoke_remote_sessions();
  bool fresh_login = false;
  {
    std::lock_guard lock(state_mutex_);
    fresh_login = state_.fresh_login;
  }
  const std::string verifier = random_token();
  const std::string state = random_token();
  const std::string url = build_authorize_url(config_.authorize_base, config_.client_id, verifier, state,
                                              sign_up, org, fresh_login);
  const std::string link = ROVU_TRY(open_and_wait(url, attempt, state));
  const std::string code = ROVU_TRY(parse_callback(link, state));
  if (signouts_.load() != signouts) return std::unexpected(Kind::cancelled);
  Ordered body = Ordered::object();
  body["client_id"] = config_.client_id;
  body["code"] = code;
  body["code_verifier"] = verifier;
  body["grant_type"] = "authorization_code";
  const auto reply = ROVU_TRY(workos_authenticate(config_.identity, body.dump()));
  const std::string login_at = common::format_rfc3339(clock_.now());
  const ExpectedOrganization expected = org ? ExpectedOrganization(MustBe{*org}) : TakeReply{};
  StoredSession session =
      ROVU_TRY(session_from_authenticate_response(reply, nullptr, login_at, expected, clock_.now()));

  std::lock_guard lock(state_mutex_);
  if (signouts_.load() != signouts) return std::unexpected(Kind::cancelled);
  common::Expected<StoredSessions, AuthErrorKind> committed;
  if (!org) {
    committed = commit_sessions(state_, StoredSessions::from_session(std::move(session)), true, bucket);
  } else {
    if (auto ready = ensure_state_ready(state_, "set_organization"); !ready)
      return std::unexpected(ready.error());
    if (!state_.sessions) return std::unexpected(Kind::signed_out);
    const StoredSession* focused = state_.sessions->current();
    if (!focused || focused->user.id != session.user.id) return std::unexpected(Kind::account_mismatch);
    committed = commit_sessions(state_, focus_organization(*state_.sessions, *org, std::move(session)), false,
                                bucket);
  }
  if (committed) state_.fresh_login = false;
  return committed;
}

common::Expected<StoredSessions, AuthErrorKind> SessionService::interactive_sign_in(
    bool sign_up, std::optional<std::string> org, uint64_t attempt, std::string_view source) {
  const auto start = clock_.steady_now();
  std::string bucket = "unknown";
  common::Expected<StoredSessions, AuthErrorKind> result;
  {
    std::lock_guard sign_in(sign_in_mutex_);
    result = sign_in_locked(sign_up, org, attempt, &bucket);
  }
  log_account_action(
      result ? AccountAction{"session.interactive_login", "account_action", "success", "none", "signed_in",
                             start, source, bucket}
             : failure_action("session.interactive_login", "account_action", result.error(), start, source),
      clock_);
  return result;
}

common::Expected<StoredSessions, AuthErrorKind> SessionService::switch_organization(const std::string& org) {
  const auto start = clock_.steady_now();
  auto finish = [&](common::Expected<StoredSessions, AuthErrorKind> r) {
    log_account_action(
        r ? AccountAction{"session.set_organization", "account_action", "success", "none", "signed_in", start,
                          "focus", "unknown"}
          : failure_action("session.set_organization", "account_action", r.error(), start, "focus"),
        clock_);
    return r;
  };
  if (org.empty() || has_edge_space(org)) return finish(std::unexpected(Kind::protocol_error));

  common::Expected<StoredSessions, AuthErrorKind> result = std::unexpected(Kind::signed_out);
  bool refreshed = false;
  for (;;) {
    std::unique_lock lock(state_mutex_);
    if (auto ready = ensure_state_ready(state_, "set_organization"); !ready)
      return finish(std::unexpected(ready.error()));
    if (!state_.sessions) return finish(std::unexpected(Kind::signed_out));
    if (state_.sessions->focused_org == org) {
      result = *state_.sessions;
      break;
    }
    if (auto it = state_.sessions->sessions.find(org); it != state_.sessions->sessions.end()) {
      const auto due = needs_refresh(it->second, clock_.now(), TokenUse::token_push);
      if (!refreshed && (!due || *due)) {
        lock.unlock();
        auto token = get_access_token(org, TokenUse::token_push, "set_organization");
        if (!token && !is_refusal(token.error())) return finish(std::unexpected(token.error()));
        refreshed = true;
        continue;
      }
      result =
          commit_sessions(state_, focus_organization(*state_.sessions, org, std::nullopt), false, nullptr);
      break;
    }
    if (state_.sessions->unscoped) {
      const StoredSession unscoped = *state_.sessions->unscoped;
      auto reply = refresh_request(unscoped, org);
      if (reply) {
        auto built =
            session_from_authenticate_response(*reply, &unscoped, std::nullopt, MustBe{org}, clock_.now());
        if (!built) return finish(std::unexpected(built.error()));
        result = commit_sessions(state_, focus_organization(*state_.sessions, org, std::move(*built)), false,
                                 nullptr);
        break;
      }
      if (reply.error() == Kind::session_rejected) {
        if (auto cleared = clear_after_rejection(state_); !cleared)
          return finish(std::unexpected(cleared.error()));
        write_record(state_, true, std::nullopt, Kind::session_rejected);
        publish_session_changed(std::nullopt);
        return finish(std::unexpected(Kind::session_rejected));
      }
      if (reply.error() != Kind::organization_sign_in_required) return finish(std::unexpected(reply.error()));
    }
    lock.unlock();
    const uint64_t attempt = begin_attempt();
    result = interactive_sign_in(false, org, attempt, "set_organization");
    break;
  }
  if (!result) return finish(result);
  std::function<std::optional<std::string>()> push;
  {
    std::lock_guard lock(state_mutex_);
    push = push_tokens_;
  }
  if (push)
    if (auto error = push())
      ROVU_LOG_WARN(
          kAuthTarget,
          fmt::format("[auth] switch committed but the controller has not taken its focus yet: {}", *error));
  {
    std::lock_guard lock(state_mutex_);
    if (state_.sessions) result = *state_.sessions;
    publish_session_changed(state_.sessions);
  }
  return finish(result);
}

// --- Sign-out ------------------------------------------------------------------------------------

void SessionService::set_identity_sync(std::function<std::optional<std::string>()> sync) {
  std::lock_guard lock(state_mutex_);
  sync_identity_ = std::move(sync);
}

void SessionService::begin_sign_out() {
  signouts_.fetch_add(1);
  std::lock_guard lock(state_mutex_);
  state_.fresh_login = true;
}

SessionPort::Cache SessionService::cache() {
  return {state_.loaded, state_.unsaved, state_.sessions.has_value()};
}

SessionPort::Load SessionService::load_session_state(std::string_view trigger) {
  SessionLoad load = auth::load_session_state(config_.store, clock_, trigger);
  switch (load.outcome) {
    case SessionLoad::Outcome::missing:
      state_.sessions.reset();
      state_.loaded = true;
      return Load::no_sessions;
    case SessionLoad::Outcome::loaded:
      state_.sessions = std::move(load.sessions);
      state_.loaded = true;
      return Load::sessions;
    case SessionLoad::Outcome::corrupt:
      return Load::credentials_corrupt;
    case SessionLoad::Outcome::unavailable:
      break;
  }
  return Load::store_unavailable;
}

std::optional<AuthErrorKind> SessionService::clear_credentials(std::string_view trigger) {
  if (auto cleared = auth::clear_credentials(config_.store, clock_, trigger, config_.app_data); !cleared)
    return cleared.error();
  return std::nullopt;
}

std::string SessionService::session_age_bucket() {
  if (!state_.sessions) return "unknown";
  return std::string(current_session_age_bucket(*state_.sessions, clock_.now()));
}

std::vector<std::string> SessionService::take_session_ids() {
  std::vector<std::string> ids;
  const std::optional<StoredSessions> sessions = std::exchange(state_.sessions, std::nullopt);
  if (!sessions) return ids;
  auto add = [&](const StoredSession& one) {
    const auto claims = decode_access_token_claims(one.access_token);
    if (!claims || !claims->sid) return;
    std::string_view sid = *claims->sid;
    const auto first = sid.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return;
    ids.emplace_back(sid.substr(first, sid.find_last_not_of(" \t\r\n\f\v") - first + 1));
  };
  if (sessions->unscoped) add(*sessions->unscoped);
  for (const auto& [org, one] : sessions->sessions) add(one);
  return ids;
}

void SessionService::add_pending_revocations(const std::vector<std::string>& ids) {
  std::lock_guard lock(remote_mutex_);
  remote_signouts_.insert(ids.begin(), ids.end());
}

void SessionService::mark_signed_out() {
  state_.sessions.reset();
  state_.loaded = true;
  state_.unsaved = false;
  state_.fresh_login = true;
  // A new revision that names every organisation: token requests that
  // waited for the lock learn that they are signed out.
  write_record(state_, true, std::nullopt, Kind::signed_out);
}

void SessionService::set_session_status(const SessionStatus& status) {
  status_.publish(status);
}

void SessionService::emit_session_changed(const SessionStatus& status) {
  if (status.kind != SessionStatus::Kind::signed_in) return publish_session_changed(std::nullopt);
  publish_session_changed(state_.sessions);
}

std::optional<std::string> SessionService::sync_identity() {
  if (!sync_identity_) return std::nullopt;
  return sync_identity_();
}

std::set<std::string> SessionService::pending_remote_signouts() const {
  std::lock_guard lock(remote_mutex_);
  return remote_signouts_;
}

void SessionService::revoke_remote_sessions() {
  std::lock_guard run(remote_run_mutex_);
  const std::set<std::string> ids = pending_remote_signouts();
  if (ids.empty()) return;
  const auto start = clock_.steady_now();
  auto log = [&](std::optional<Kind> noted) {
    log_account_action(noted ? AccountAction{"session.logout", "account_action", "failure", code(*noted),
                                             "retryable", start, "workos", "unknown"}
                             : AccountAction{"session.logout", "account_action", "success", "none",
                                             "signed_out", start, "workos", "unknown"},
                       clock_);
  };
  auto done = [&](const std::string& id) {
    std::lock_guard lock(remote_mutex_);
    remote_signouts_.erase(id);
  };
  http::ClientOptions options;
  options.trusted_root_pem = config_.identity.trusted_root_pem;
  options.timeout = std::chrono::seconds(10);
  options.max_body = 1u << 20;
  auto client = http::Client::build(std::move(options));
  if (!client) return log(Kind::temporarily_offline);
  std::optional<Kind> noted;
  for (const std::string& id : ids) {
    std::string query;
    append_pair(query, "session_id", id);
    const std::string url = config_.identity.api_base + "/user_management/sessions/logout?" + query;
    if (!common::parse_url(url)) {
      noted = Kind::protocol_error;
      done(id);
      continue;
    }
    http::Request request;
    request.url = url;
    auto answer = (*client)->send(request);
    if (!answer || answer->status == 429 || (answer->status >= 500 && answer->status <= 599))
      return log(Kind::temporarily_offline);
    if (answer->status < 200 || answer->status > 299) noted = Kind::protocol_error;
    done(id);
  }
  log(noted);
}

}  // namespace rovuvirod::desktop::auth
