#include "updater/updater.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app_configuration.h"
#include "preferences.h"
#include "release_keys.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/json_reader.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/install.h"
#include "rovuvirod/platform/process.h"
#include "rovuvirod/platform/shell.h"
#include "session/record_reader.h"
#include "updater/minisign.h"

namespace rovuvirod::desktop::updater {
namespace {

namespace fs = std::filesystem;
// A failed step: what went wrong, as the page and the log read it.
std::unexpected<common::Error> Fail(std::string text) {
  return common::fail(common::ErrorKind::unavailable, std::move(text));
}
constexpr std::string_view kTarget = "rovuvirod_desktop_lib::updater";
constexpr std::string_view kNoPlugin = "updater plugin not registered in this build";

// --- A capped HTTPS GET ---------------------------------------------------------------
struct Fetch {
  long status = 0;
  std::string body;
};
struct Sink {
  std::string* body;
  uint64_t cap;
  std::string cap_error;
  bool over = false;
  std::function<void(std::size_t piece, std::optional<uint64_t> total)> on_piece;
  CURL* easy;
};
size_t write_piece(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > sink->cap) {
    sink->over = true;
    return 0;  // ends the transfer before the piece is kept
  }
  sink->body->append(data, n);
  if (sink->on_piece) {
    curl_off_t length = -1;
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    sink->on_piece(n, length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
  }
  return n;
}

common::Result<Fetch> fetch(const std::string& url, const std::vector<std::string>& headers,
                            std::chrono::milliseconds timeout, uint64_t cap, const std::string& cap_error,
                            const std::string& root,
                            std::function<void(std::size_t, std::optional<uint64_t>)> on_piece = {}) {
  CURL* easy = curl_easy_init();
  if (!easy) return Fail("the HTTP client could not be built");
  Fetch out;
  Sink sink{&out.body, cap, cap_error, false, std::move(on_piece), easy};
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_blob blob{const_cast<char*>(root.data()), root.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_piece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // A declared length over the cap ends the transfer before its body.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  if (!root.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) return Fail(cap_error);
  if (rc != CURLE_OK) return Fail(std::string(curl_easy_strerror(rc)));
  return out;
}

std::string fill(std::string text, std::string_view key, std::string_view value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// The whole file when it can be read and is at most `cap` bytes.
std::optional<std::string> read_text(const fs::path& p, uint64_t cap) {
  auto text = platform::file::read_file(p, static_cast<size_t>(std::min<uint64_t>(cap, SIZE_MAX)));
  if (!text) return std::nullopt;
  return std::move(*text);
}

uint64_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::string report_json(const Status& s) {
  nlohmann::ordered_json j;
  j["version"] = s.summary.version;
  j["currentVersion"] = s.summary.current_version;
  j["body"] = s.summary.body ? nlohmann::ordered_json(*s.summary.body) : nlohmann::ordered_json();
  j["installing"] = s.installing;
  j["restartReady"] = s.restart_ready;
  return j.dump();
}
std::string available_json(const Status& s) {
  auto j = nlohmann::ordered_json::parse(report_json(s));
  nlohmann::ordered_json out;
  out["status"] = "available";
  for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = it.value();
  return out.dump();
}

}  // namespace

bool is_newer(std::string_view offered, std::string_view current) {
  auto a = release_signature::parse_semver(offered);
  auto b = release_signature::parse_semver(current);
  return a && b && release_signature::newer_release(*a, *b);
}

// --- Facility ---------------------------------------------------------------------------

common::Result<std::optional<ReleaseOffer>> Facility::check() const {
  const std::string url =
      fill(fill(settings_.endpoint, "{{target}}", settings_.target), "{{arch}}", settings_.arch);
  auto got = fetch(url, {"Accept: application/json"}, settings_.check_timeout, 1u << 20,
                   "release description too large", settings_.trusted_root_pem);
  if (!got) return Fail(got.error().message);
  if (got->status == 204) return std::nullopt;
  if (got->status < 200 || got->status > 299)
    return Fail(fmt::format("the release server answered {}", got->status));
  // {"version", "notes", "platforms": {"<target>-<arch>": {"url", "signature"}}}
  auto j = nlohmann::json::parse(got->body, nullptr, false);
  const std::string platform = settings_.target + "-" + settings_.arch;
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string() || !j.contains("platforms") ||
      !j["platforms"].is_object() || !j["platforms"].contains(platform))
    return Fail("the release description is malformed");
  const auto& entry = j["platforms"][platform];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() ||
      !entry.contains("signature") || !entry["signature"].is_string())
    return Fail("the release description is malformed");
  ReleaseOffer offer;
  offer.version = j["version"].get<std::string>();
  if (!is_newer(offer.version, settings_.verifier.build_version)) return std::nullopt;
  offer.current_version = settings_.current_version;
  if (j.contains("notes") && j["notes"].is_string()) offer.body = j["notes"].get<std::string>();
  offer.download_url = entry["url"].get<std::string>();
  offer.signature = entry["signature"].get<std::string>();
  offer.target = settings_.target;
  return offer;
}

common::Result<std::vector<uint8_t>> Facility::download(const ReleaseOffer& offer) const {
  auto got = fetch(offer.download_url, {"Accept: application/octet-stream"}, std::chrono::minutes(30),
                   settings_.max_package_bytes,
                   fmt::format("the package is larger than {} bytes", settings_.max_package_bytes),
                   settings_.trusted_root_pem, [](std::size_t piece, std::optional<uint64_t> total) {
                     if (total)
                       ROVU_LOG_DEBUG(kTarget, fmt::format("updater: downloaded {}/{} bytes", piece, *total));
                   });
  if (!got) return Fail(got.error().message);
  if (got->status < 200 || got->status > 299)
    return Fail(fmt::format("Download request failed with status: {}", got->status));
  ROVU_LOG_INFO(kTarget, "updater: download complete");
  auto key_text = common::base64_decode(settings_.pubkey);
  if (!key_text) return Fail("the updater's public key is not base64");
  auto key = minisign::parse_public_key(std::string(key_text->begin(), key_text->end()));
  if (!key) return Fail(key.error().message);
  auto sig_text = common::base64_decode(offer.signature);
  if (!sig_text) return Fail("the package signature is not base64");
  std::vector<uint8_t> bytes(got->body.begin(), got->body.end());
  if (auto ok = minisign::verify(*key, std::string(sig_text->begin(), sig_text->end()), bytes); !ok)
    return Fail(ok.error().message);
  return bytes;
}

std::vector<std::string> Facility::relaunch_arguments(bool background) const {
  std::vector<std::string> args = settings_.process_args;
  for (auto& a : installer_arguments(background)) args.push_back(std::move(a));
  return args;
}

fs::path Facility::install_tree() const {
  if (!settings_.install_tree.empty()) return settings_.install_tree;
  auto exe = platform::process::current_exe();
  return exe ? exe->parent_path() : fs::path();
}

std::vector<std::string> Facility::installer_arguments(bool background) const {
  std::vector<std::string> args = settings_.installer_args;
  const auto& own = settings_.process_args;
  if (background && std::find(own.begin(), own.end(), "--background") == own.end())
    args.push_back("--background");
  return args;
}

// --- Record -------------------------------------------------------------------------------

void Record::activate_main_webview() {
  std::lock_guard lock(mutex_);
  ++webview_generation_;
  webview_active_ = true;
  ROVU_LOG_DEBUG(kTarget, fmt::format("updater: main webview generation {} active", webview_generation_));
}

void Record::release_main_webview() {
  std::lock_guard lock(mutex_);
  webview_active_ = false;
  if (phase_ == Phase::toast_prompt) {
    phase_ = Phase::idle;
    ROVU_LOG_DEBUG(kTarget, "updater: released toast prompt on webview teardown");
  }
}

std::pair<uint64_t, bool> Record::current_generation() const {
  std::lock_guard lock(mutex_);
  return {webview_generation_, webview_active_};
}

std::optional<Status> Record::status_for_generation(uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (!webview_active_ || webview_generation_ != generation) return std::nullopt;
  if (phase_ == Phase::installing) return Status{summary_, true, false};
  if (phase_ == Phase::restart_ready) return Status{summary_, false, true};
  return std::nullopt;
}

bool Record::begin_installing_if_idle(const UpdateSummary& summary) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::idle) return false;
  phase_ = Phase::installing;
  summary_ = summary;
  return true;
}

void Record::mark_restart_ready(const UpdateSummary& summary) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::installing || summary_.version != summary.version) return;
  phase_ = Phase::restart_ready;
  summary_ = summary;
}

void Record::abandon_installing() {
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::installing) phase_ = Phase::idle;
}

common::Status Record::dismiss_toast(std::string_view version) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::toast_prompt || summary_.version != version)
    return Fail("toast prompt not active for that version");
  phase_ = Phase::idle;
  return {};
}

bool Record::is_restart_ready() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::restart_ready;
}

void Record::set_failed_version(std::string version) {
  std::lock_guard lock(mutex_);
  failed_version_ = std::move(version);
}

std::optional<std::string> Record::failed_version() const {
  std::lock_guard lock(mutex_);
  return failed_version_;
}

Phase Record::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

std::pair<Record::Offered, UpdateSummary> Record::offer_prompt(uint64_t generation,
                                                               const UpdateSummary& summary) {
  std::lock_guard lock(mutex_);
  if (webview_active_ && webview_generation_ == generation && phase_ == Phase::idle) {
    phase_ = Phase::toast_prompt;
    summary_ = summary;
    return {Offered::prompt, summary_};
  }
  if (phase_ == Phase::toast_prompt) return {Offered::existing_prompt, summary_};
  return {Offered::unavailable, {}};
}

std::optional<UpdateSummary> Record::install_from_prompt(std::string_view version) {
  std::lock_guard lock(mutex_);
  if (phase_ != Phase::toast_prompt || summary_.version != version) return std::nullopt;
  phase_ = Phase::installing;
  summary_.version = std::string(version);
  return summary_;
}

// --- The program's updater ------------------------------------------------------------

UpdaterPart::UpdaterPart(const AppContext& app, ProgramState& state, BuildSettings settings,
                         std::function<void()> before_hand_over)
    : app_(app),
      flags_(state.flags),
      settings_(std::move(settings)),
      before_hand_over_(std::move(before_hand_over)) {
  state.main_webview_activated.listen([this] {
    if (auto u = registered()) u->record.activate_main_webview();
  });
  state.main_webview_released.listen([this] {
    if (auto u = registered()) u->record.release_main_webview();
  });
}

common::Status UpdaterPart::start() {
  // A build without a release server has no updater.
  if (placeholder_host(settings_.release_host)) return {};
  Settings u;
  u.endpoint = "https://" + settings_.release_host + "/releases/v2/latest/{{target}}-{{arch}}.json";
  u.pubkey = settings_.updater_pubkey;
  u.current_version = app_.configuration.package_identity.version.text();
  u.verifier = {built_in_release_keys(), settings_.build_identifier};
  u.config_dir = app_.folders.config;
  u.process_args = platform::process::own_arguments();
  // The new program takes this process's place.
  u.hand_over = [](const fs::path& program, const std::vector<std::string>& args) -> common::Status {
    auto handed = platform::install::exec_program(program, args);
    return common::fail(common::ErrorKind::io,
                        handed ? std::string("exec returned") : handed.error().message);
  };
  register_updater(std::move(u));
  return {};
}

void UpdaterPart::register_updater(Settings settings) {
  std::lock_guard lock(mutex_);
  if (!registered_) registered_ = std::make_shared<Registered>(std::move(settings));
}

std::shared_ptr<UpdaterPart::Registered> UpdaterPart::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

Record* UpdaterPart::record() {
  auto u = registered();
  return u ? &u->record : nullptr;
}

fs::path UpdaterPart::next_check_file() const {
  return app_.folders.config / "next-update-check";
}

bool UpdaterPart::dismiss_toast(std::string_view version) {
  auto u = registered();
  return u && u->record.dismiss_toast(std::string(version)).has_value();
}

bool UpdaterPart::ready_to_restart() {
  auto u = registered();
  return u && u->record.is_restart_ready();
}

void UpdaterPart::emit_updater_state_changed() {
  if (auto sent = app_.shell.emit_to("main", "updater-state-changed", "null"); !sent)
    ROVU_LOG_DEBUG(kTarget, fmt::format("updater: state event not sent: {}", sent.error().message));
}

common::Result<ReleaseOffer> UpdaterPart::check_expected(std::string_view version) {
  auto u = registered();
  if (!u) return Fail(std::string(kNoPlugin));
  auto found = u->facility.check();
  if (!found) return Fail("check: " + found.error().message);
  if (!*found) return Fail("no update available");
  if ((*found)->version != version)
    return Fail(fmt::format("update version mismatch: expected {}, found {}", version, (*found)->version));
  return **found;
}

common::Result<std::optional<ReleaseOffer>> UpdaterPart::check_with_timeout() {
  auto u = registered();
  if (!u) return std::optional<ReleaseOffer>();
  // The facility's own request ends at the check time-out (10 s).
  auto found = u->facility.check();
  if (!found) {
    if (found.error().message.find("Timeout") != std::string::npos ||
        found.error().message.find("timed out") != std::string::npos)
      return Fail("check timed out");
    return Fail("check: " + found.error().message);
  }
  return *found;
}

// --- Download and staging ------------------------------------------------------------------

common::Result<Downloaded> UpdaterPart::download_update(const ReleaseOffer& offer) {
  auto u = registered();
  if (!u) return Fail(std::string(kNoPlugin));
  auto statement = fetch(offer.download_url + ".mldsa", {}, std::chrono::seconds(30),
                         release_signature::kMaxStatementBytes, "larger than 64 KiB",
                         u->facility.settings().trusted_root_pem);
  if (!statement) return Fail("download: statement: " + statement.error().message);
  if (statement->status >= 400 && statement->status <= 599)
    return Fail(fmt::format("download: statement: HTTP status {}", statement->status));
  if (!common::is_valid_utf8(statement->body)) return Fail("download: statement: not UTF-8");
  auto package = u->facility.download(offer);
  if (!package) return Fail("download: " + package.error().message);
  return Downloaded{std::move(*package), std::move(statement->body)};
}

namespace {

// Owner-only and never seen half written: the staged copy and the record
// that names it survive a crash whole or not at all.
common::Status write_whole(const fs::path& path, std::string_view bytes) {
  if (auto w = platform::file::write_file_atomic(path, bytes, platform::file::FileAccess::owner_only); !w)
    return Fail(w.error().message);
  return {};
}

}  // namespace

fs::path UpdaterPart::pending_update_dir() const {
  return app_.folders.config / "pending-update";
}

common::Status UpdaterPart::stage_update(const ReleaseOffer& offer, const std::vector<uint8_t>& package,
                                         const std::string& statement) {
  auto u = registered();
  if (!u) return Fail(std::string(kNoPlugin));
  if (auto ok = release_signature::verify_release(u->facility.settings().verifier, offer.version,
                                                  offer.target, package, statement);
      !ok)
    return ok;
  const fs::path dir = pending_update_dir();
  if (auto made = platform::file::create_dirs(dir, platform::file::FileAccess::process_default); !made)
    return Fail("stage: " + made.error().message);
  // The record goes first: a copy without it is no staged update.
  if (auto removed = platform::file::remove_file(dir / "installer.json");
      !removed && removed.error().code != ENOENT)
    return Fail("stage: " + removed.error().text());
  if (auto w = write_whole(dir / "installer",
                           std::string_view(reinterpret_cast<const char*>(package.data()), package.size()));
      !w)
    return Fail("stage: " + w.error().message);
  nlohmann::ordered_json record;
  record["version"] = offer.version;
  record["sha256"] = release_signature::sha256_hex(package);
  record["statement"] = statement;
  const std::string text = record.dump();
  if (auto w = write_whole(dir / "installer.json", text); !w) return Fail("stage: " + w.error().message);
  return {};
}

std::optional<Staged> load_staged_installer(const fs::path& folder, uint64_t max_package_bytes) {
  const auto record = read_text(folder / "installer.json", 1u << 20);
  if (!record) return std::nullopt;
  const std::string& json = *record;
  Staged staged;
  std::string sha;
  common::JsonReader r(json, {.max_bytes = 1u << 20, .max_depth = 4});
  auto text = [](std::string& out) {
    return [&out](common::JsonReader& reader) -> common::Status {
      out = ROVU_TRY(reader.read_string());
      return {};
    };
  };
  // The three keys once each (other keys are skipped), or the array of the
  // three values in that order.
  const auth::RecordField fields[] = {
      {"version", true, text(staged.version)},
      {"sha256", true, text(sha)},
      {"statement", true, text(staged.statement)},
  };
  if (!auth::read_record_value(r, fields) || !r.finish()) return std::nullopt;
  const auto bytes = read_text(folder / "installer", max_package_bytes);
  if (!bytes) return std::nullopt;
  if (release_signature::sha256_hex(*bytes) != sha) return std::nullopt;
  staged.package.assign(bytes->begin(), bytes->end());
  return staged;
}

void remove_staged_installer(const fs::path& folder) {
  if (auto removed = platform::file::remove_tree(folder); !removed)
    ROVU_LOG_WARN(kTarget, fmt::format("updater: staged installer not removed: {}", removed.error().message));
}

// --- Background checks ---------------------------------------------------------------------

std::optional<std::chrono::system_clock::time_point> read_next_check(const fs::path& file) {
  const auto text = read_text(file, 4096);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t seconds = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  // Representable as a time point of the system clock.
  if (seconds > static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::time_point::max().time_since_epoch())
                                          .count()))
    return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

void write_next_check(const fs::path& file, std::chrono::system_clock::time_point t) {
  (void)platform::file::create_dirs(file.parent_path(), platform::file::FileAccess::process_default);
  const std::string text = std::to_string(seconds_since_epoch(t));
  if (auto w = write_whole(file, text); !w)
    ROVU_LOG_WARN(kTarget, fmt::format("updater: next check time not saved: {}", w.error().message));
}

bool check_due(std::optional<std::chrono::system_clock::time_point> next,
               std::chrono::system_clock::time_point now) {
  if (!next) return true;
  if (now >= *next) return true;
  return *next - now > std::chrono::hours(24);
}

common::Result<BackgroundOutcome> UpdaterPart::background_check() {
  auto u = registered();
  if (!u) return BackgroundOutcome::unavailable;
  if (u->record.phase() != Phase::idle) return BackgroundOutcome::busy;
  auto found = u->facility.check();
  if (!found) return Fail("check: " + found.error().message);
  write_next_check(next_check_file(), app_.clock.now() + std::chrono::hours(24));
  if (!*found) return BackgroundOutcome::up_to_date;
  const ReleaseOffer offer = **found;
  const auto failed = u->record.failed_version();
  if ((failed && *failed == offer.version) || !u->record.begin_installing_if_idle(offer.summary()))
    return BackgroundOutcome::busy;
  ROVU_LOG_INFO(kTarget, fmt::format("updater: {} \u2192 {} available; downloading in the background",
                                     offer.current_version, offer.version));
  emit_updater_state_changed();
  app_.spawn([this, offer] { background_install(offer); });
  return BackgroundOutcome::download_started;
}

void UpdaterPart::background_install(ReleaseOffer offer) {
  auto u = registered();
  if (!u) return;
  bool success = false;
  auto downloaded = download_update(offer);
  if (!downloaded) {
    ROVU_LOG_WARN(kTarget, fmt::format("updater: background download of {} failed: {}", offer.version,
                                       downloaded.error().message));
    write_next_check(next_check_file(), app_.clock.now() + std::chrono::hours(1));
  } else if (!preferences::update_automatically(app_.folders.config)) {
    ROVU_LOG_INFO(kTarget, fmt::format("updater: automatic updates turned off; {} discarded", offer.version));
  } else if (auto staged = stage_update(offer, downloaded->package, downloaded->statement); !staged) {
    ROVU_LOG_ERROR(kTarget, fmt::format("updater: background install of {} failed: {}", offer.version,
                                        staged.error().message));
    u->record.set_failed_version(offer.version);
  } else {
    ROVU_LOG_INFO(kTarget, fmt::format("updater: {} installed; it runs from the next launch", offer.version));
    success = true;
  }
  if (success)
    u->record.mark_restart_ready(offer.summary());
  else
    u->record.abandon_installing();
  emit_updater_state_changed();
}

void UpdaterPart::spawn_periodic_update_task() {
  if (!registered()) {
    ROVU_LOG_INFO(kTarget, fmt::format("updater: no automatic updates: {}", kNoPlugin));
    return;
  }
  app_.spawn([this] {
    const std::stop_token stop = app_.stopping();
    if (!app_.clock.sleep_for(std::chrono::seconds(30), stop)) return;
    while (!stop.stop_requested()) {
      if (preferences::update_automatically(app_.folders.config) &&
          check_due(read_next_check(next_check_file()), app_.clock.now()))
        if (auto r = background_check(); !r)
          ROVU_LOG_WARN(kTarget, fmt::format("updater: automatic check failed: {}", r.error().message));
      if (!app_.clock.sleep_for(std::chrono::seconds(3600), stop)) return;
    }
  });
}

// --- Commands -------------------------------------------------------------------------------

common::Result<std::string> UpdaterPart::startup_check() {
  auto u = registered();
  if (!u) return std::string("null");
  const auto [generation, active] = u->record.current_generation();
  if (!active) {
    ROVU_LOG_DEBUG(kTarget, "updater: startup check skipped \u2014 no active main webview");
    return std::string("null");
  }
  if (auto s = u->record.status_for_generation(generation)) return report_json(*s);
  if (!preferences::update_automatically(app_.folders.config)) {
    ROVU_LOG_INFO(kTarget, "updater: auto-check disabled by user preference");
    return std::string("null");
  }
  if (!check_due(read_next_check(next_check_file()), app_.clock.now())) return std::string("null");
  if (auto r = background_check(); !r) {
    ROVU_LOG_WARN(kTarget, fmt::format("updater: startup check failed: {}", r.error().message));
    return Fail(r.error().message);
  }
  if (auto s = u->record.status_for_generation(generation)) return report_json(*s);
  return std::string("null");
}

common::Result<std::string> UpdaterPart::check_for_updates() {
  const std::string unavailable = R"({"status":"unavailable"})";
  auto u = registered();
  if (!u) return unavailable;
  const auto [generation, active] = u->record.current_generation();
  if (!active) return unavailable;
  if (auto s = u->record.status_for_generation(generation)) return available_json(*s);
  if (preferences::update_automatically(app_.folders.config)) {
    auto r = background_check();
    if (!r) return Fail(r.error().message);
    if (*r == BackgroundOutcome::up_to_date)
      return nlohmann::ordered_json{{"status", "upToDate"},
                                    {"version", u->facility.settings().current_version}}
          .dump();
    if (*r == BackgroundOutcome::unavailable) return unavailable;
    if (auto s = u->record.status_for_generation(generation)) return available_json(*s);
  }
  auto found = u->facility.check();
  if (!found) {
    ROVU_LOG_WARN(kTarget, fmt::format("updater: requested check failed: {}", found.error().message));
    return Fail("check: " + found.error().message);
  }
  if (!*found)
    return nlohmann::ordered_json{{"status", "upToDate"}, {"version", u->facility.settings().current_version}}
        .dump();
  const auto [offered, summary] = u->record.offer_prompt(generation, (*found)->summary());
  if (offered == Record::Offered::unavailable) return unavailable;
  return available_json(Status{summary, false, false});
}

common::Result<std::string> UpdaterPart::install_toast(std::string_view version) {
  auto u = registered();
  if (!u) return Fail(std::string(kNoPlugin));
  std::optional<ReleaseOffer> offer;
  if (u->record.install_from_prompt(version)) {
    auto found = check_expected(version);
    if (!found) {
      u->record.abandon_installing();
      return Fail(found.error().message);
    }
    offer = *found;
  } else {
    if (u->record.phase() != Phase::idle) return Fail("toast install not allowed in current state");
    auto found = check_expected(version);
    if (!found) return Fail(found.error().message);
    if (!u->record.begin_installing_if_idle(found->summary()))
      return Fail("toast install not allowed in current state");
    offer = *found;
  }
  auto downloaded = download_update(*offer);
  if (!downloaded) {
    u->record.abandon_installing();
    return Fail(downloaded.error().message);
  }
  if (auto staged = stage_update(*offer, downloaded->package, downloaded->statement); !staged) {
    u->record.abandon_installing();
    return Fail(staged.error().message);
  }
  u->record.mark_restart_ready(offer->summary());
  ROVU_LOG_INFO(kTarget, "updater: install complete; restart ready");
  return std::string("null");
}

// --- Installation ------------------------------------------------------------------------------

common::Status UpdaterPart::install_package(const ReleaseOffer& offer, const std::vector<uint8_t>& package) {
  auto u = registered();
  if (!u) return Fail(std::string(kNoPlugin));
  const auto& settings = u->facility.settings();
  platform::install::Options o;
  o.tree = u->facility.install_tree();
  o.program = "rovuvirod-desktop";
  o.staging = app_.folders.config / "installer-run" / fmt::format("rovuvirod-{}-installer", offer.version);
  o.args = u->facility.relaunch_arguments(flags_.background.load());
  // Before the new program runs: the quit-time flushes, then the controller stops.
  o.before_hand_over = [this] {
    if (before_hand_over_) before_hand_over_();
  };
  if (settings.hand_over)
    o.hand_over = [&settings](const fs::path& program,
                              const std::vector<std::string>& args) -> common::Status {
      if (auto handed = settings.hand_over(program, args); !handed) return std::unexpected(handed.error());
      return {};
    };
  // On an error the installed program is as it was.
  auto installed = platform::install::install(o, package);
  if (!installed) return Fail(installed.error().message);
  return {};
}

common::Status UpdaterPart::install_at_restart() {
  auto u = registered();
  if (!u) return Fail(std::string(kNoPlugin));
  auto found = check_with_timeout();
  if (!found) return Fail(found.error().message);
  if (!*found) return Fail("no update available");
  const ReleaseOffer offer = **found;
  const fs::path dir = pending_update_dir();
  auto staged = load_staged_installer(dir, u->facility.settings().max_package_bytes);
  Downloaded release;
  if (!staged || staged->version != offer.version) {
    ROVU_LOG_INFO(kTarget, fmt::format("updater: no staged installer for {}; downloading it", offer.version));
    auto downloaded = download_update(offer);
    if (!downloaded) return Fail(downloaded.error().message);
    release = std::move(*downloaded);
  } else {
    release = {std::move(staged->package), std::move(staged->statement)};
  }
  remove_staged_installer(dir);
  if (auto ok = release_signature::verify_release(u->facility.settings().verifier, offer.version,
                                                  offer.target, release.package, release.statement);
      !ok)
    return ok;
  if (auto installed = install_package(offer, release.package); !installed)
    return Fail("install: " + installed.error().message);
  return {};
}

void UpdaterPart::install_staged_at_launch() {
  auto u = registered();
  if (!u) return;
  // This program runs: the tree it replaced may go.
  if (auto done = platform::install::finish_at_start(u->facility.install_tree()); !done)
    ROVU_LOG_WARN(kTarget, fmt::format("updater: previous program not removed: {}", done.error().message));
  const fs::path dir = pending_update_dir();
  auto staged = load_staged_installer(dir, u->facility.settings().max_package_bytes);
  if (!staged) return remove_staged_installer(dir);
  auto found = check_with_timeout();
  if (!found) {
    ROVU_LOG_WARN(kTarget, fmt::format("updater: staged {} kept for a later launch: {}", staged->version,
                                       found.error().message));
    return;
  }
  if (!*found || (*found)->version != staged->version) {
    ROVU_LOG_INFO(kTarget,
                  fmt::format("updater: staged {} is not the current release; discarded", staged->version));
    return remove_staged_installer(dir);
  }
  remove_staged_installer(dir);
  if (auto ok = release_signature::verify_release(u->facility.settings().verifier, staged->version,
                                                  (*found)->target, staged->package, staged->statement);
      !ok) {
    ROVU_LOG_ERROR(kTarget, fmt::format("updater: staged {} refused at launch: {}", staged->version,
                                        ok.error().message));
    return;
  }
  ROVU_LOG_INFO(kTarget, fmt::format("updater: installing staged {} at launch", staged->version));
  if (auto installed = install_package(**found, staged->package); !installed)
    ROVU_LOG_ERROR(kTarget, fmt::format("updater: staged install of {} failed: {}", staged->version,
                                        installed.error().message));
}

}  // namespace rovuvirod::desktop::updater

namespace rovuvirod::desktop {

std::unique_ptr<Updater> make_updater(const AppContext& app, ProgramState& state, BuildSettings settings,
                                      std::function<void()> before_hand_over) {
  return std::make_unique<updater::UpdaterPart>(app, state, std::move(settings), std::move(before_hand_over));
}

}  // namespace rovuvirod::desktop
