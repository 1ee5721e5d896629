/*
 * Records crashes as JSON marker files and later posts them as one batch. start_crash_reporter
 * fills the process-wide state, counts recent markers to detect a crash loop and installs the
 * terminate and fatal hooks, which both lead to write_crash_marker. sweep_crash_markers turns the
 * pending markers into events and, by the server's answer, deletes or keeps the files. The hooks
 * and BuildSweep read the state behind process(), so the start has to come first for a crash to
 * reach the disk.
 */
#include "lifecycle/crash_reporter.h"

#include <curl/curl.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/fatal_hook.h"
#include "rovuvirod/common/json_reader.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/time.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/common/uuid.h"
#include "rovuvirod/crypto/sha256.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::crash_reporter {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "rovuvirod_desktop_lib::crash_reporter";
constexpr std::string_view kRootTarget = "rovuvirod_desktop_lib";

// State shared by the start, the hooks and the sweep. The first start that has a folder sets the
// started flag and fills the other fields; later starts leave them alone. While data_dir is empty,
// crashes are logged and printed but not stored.
struct Process {
  std::atomic<bool> started{false};
  std::optional<fs::path> data_dir;
  bool crash_loop = false;
  ReporterSettings settings;
};
// Built on first use, so a hook that runs before any folder is set finds an empty data_dir instead
// of an unbuilt object.
Process& process() {
  static Process p;
  return p;
}

// A clock set before 1970 gives 0 rather than a huge unsigned number.
uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0
             ? 0
             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void stderr_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushed at once because the process may abort right after.
  std::fflush(stderr);
}

std::optional<std::string> home_text() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

// On Linux this link names the running binary. Where it cannot be read, clean_frame just skips the
// "$APP" step.
std::optional<fs::path> exe_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

// A backtrace of the calling thread as "N: name" lines.
std::string backtrace_text() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // The result is one malloc block holding the array and its strings, so a single free releases
  // it. It is null when memory runs out, and each name then reads "?".
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string name = symbols ? symbols[i] : "?";
    // "binary(mangled+0x12) [0x...]": the function's readable name where known.
    const auto open = name.find('(');
    const auto plus = name.find('+', open == std::string::npos ? 0 : open);
    // "binary(+0x12)" has no name between the bracket and the plus sign and keeps its raw text.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = name.substr(open + 1, plus - open - 1);
      int status = 0;
      // The returned buffer comes from malloc and is ours to free. A plain C name does not
      // demangle, so the raw line stays; free accepts the null pointer of that case.
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled) name = demangled;
      std::free(demangled);
    }
    out += fmt::format("{:>4}: {}\n", i, name);
  }
  std::free(symbols);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string digest_hex(std::string_view bytes) {
  return common::hex_encode(
      crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
}

// Makes a UUID from the first 16 of the digest's 32 bytes, so equal input gives an equal UUID and
// a marker sent again keeps its identity.
std::string uuid_of(std::string_view digest_input) {
  const auto d =
      crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(digest_input.data()), digest_input.size()));
  common::Uuid u;
  std::copy(d.begin(), d.begin() + 16, u.bytes.begin());
  // The high half of byte 6 is the version, here 8 for custom content: 0x3C becomes 0x8C. The top
  // two bits of byte 8 are the variant: 0xFF becomes 0xBF.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x80);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u.to_string();
}

std::string cut_utf8(const std::string& text, std::size_t max) {
  return std::string(common::utf8_prefix(text, max));
}

std::optional<std::string> rfc3339(uint64_t ms) {
  if (ms > 253402300799999ull) return std::nullopt;  // past year 9999
  return common::format_rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// Builds the part that both kinds of event share; the sweep adds the rest to "properties". The two
// ids come from the caller, who has to derive them from stable input if a resend is to be
// recognised.
Json crash_event(std::string_view name, const std::string& insert_id, const std::string& uuid, uint64_t at_ms,
                 uint64_t now_ms, const std::string& build_identifier) {
  Json e;
  e["event"] = name;
  // The machine's name stays on the machine.
  e["distinct_id"] = "anonymous-unknown";
  Json p;
  p["$insert_id"] = insert_id;
  p["$lib"] = "rovuvirod-desktop";
  p["$lib_version"] = build_identifier;
#ifdef _WIN32
  p["$os"] = "windows";
#else
  p["$os"] = "linux";
#endif
  p["$os_version"] = "Unknown";
  p["identity_source"] = "anonymous";
  e["properties"] = std::move(p);
  // The earlier of the two times is used, so a marker dated ahead of the clock does not give an
  // event in the future. A time that cannot be written leaves the member out.
  if (auto t = rfc3339(std::min(now_ms, at_ms))) e["timestamp"] = *t;
  e["uuid"] = uuid;
  return e;
}

struct Answer {
  long status = 0;
  std::string reason;
};

// The answer's body is not needed, but curl aborts the transfer unless the callback reports the
// full size as taken.
size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}
// Curl calls this once per header line, and only status lines matter here. A later status line
// overwrites an earlier one, so after an interim "100 Continue" the final reason remains. HTTP/2
// sends no reason phrase, which leaves the text empty.
size_t header_line(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n": the reason phrase.
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    std::string reason = second == std::string::npos ? "" : line.substr(second + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
    *static_cast<std::string*>(out) = reason;
  }
  return size * count;
}

// POSTs the batch; follows 307 and 308 only, at most 10 in a row.
common::Result<Answer> post(const SweepOptions& o, const std::string& body) {
  CURL* easy = curl_easy_init();
  if (!easy) return common::fail(common::ErrorKind::internal, "the HTTP client could not be built");
  std::string url = o.analytics_origin;
  while (url.ends_with('/')) url.pop_back();
  url += "/batch/";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // With CURL_BLOB_NOCOPY curl reads the caller's bytes directly, so the options must stay alive
  // and unchanged until the transfers are over.
  curl_blob root{const_cast<char*>(o.trusted_root_pem.data()), o.trusted_root_pem.size(), CURL_BLOB_NOCOPY};
  common::Result<Answer> result = common::fail(common::ErrorKind::internal, "no answer");
  for (int redirects = 0;; ++redirects) {
    std::string reason;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Each redirect target is set as a new URL on this handle, so the limit to https holds for
    // redirects too; one to plain http ends as an error.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The loop follows redirects itself: a 301, 302 or 303 comes back as the answer, and the body
    // is posted again unchanged for 307 and 308.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.request_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reason);
    if (!o.trusted_root_pem.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &root);
    const CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
      result = common::fail(common::ErrorKind::unavailable, curl_easy_strerror(rc));
      break;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The URL belongs to the handle, so it is copied into url before the handle is used again.
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    // The counter is 0 at the first answer, so ten redirects are followed and an eleventh is
    // returned with its own status.
    if ((status == 307 || status == 308) && location && redirects < 10) {
      url = location;
      continue;
    }
    result = Answer{status, reason};
    break;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return result;
}

// The file may be null; it becomes empty text, which write_crash_marker takes as an unknown
// location.
void fatal_hook(std::string_view message, const char* file, int line) {
  write_crash_marker(message, file ? file : "", line);
}

// Runs when an exception escapes or std::terminate is called directly. Rethrowing the current
// exception is the way to reach its text; one not derived from std::exception, or none at all,
// gives no message.
void terminate_hook() {
  std::optional<std::string> message;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  if (message)
    write_crash_marker(*message, "", 0);
  else
    write_crash_marker(std::nullopt, "", 0);
  // A terminate handler must not return.
  std::abort();
}

}  // namespace

// Counterpart of parse_marker: an unset binary_uuid is left out, as the parser takes it as
// optional.
std::string marker_json(const CrashMarker& m) {
  Json j;
  j["kind"] = m.kind;
  j["signature"] = m.signature;
  j["exception_type"] = m.exception_type;
  j["message"] = m.message;
  j["top_frames"] = m.top_frames;
  j["version"] = m.version;
  j["crashed_at_ms"] = m.crashed_at_ms;
  j["pid"] = m.pid;
  if (m.binary_uuid) j["binary_uuid"] = *m.binary_uuid;
  // Crash texts may hold any bytes. The replace handler swaps invalid UTF-8 for the replacement
  // character, where the default would throw in the middle of crash handling.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every member but binary_uuid is required. A member added later should be optional, or markers
// already on disk will fail here and be deleted by the sweep.
common::Result<CrashMarker> parse_marker(std::string_view text) {
  common::JsonReader r(text, {.max_bytes = 1u << 20, .max_depth = 4});
  CrashMarker m;
  auto str = [&r](std::string& out) -> common::Status {
    out = ROVU_TRY(r.read_string());
    return {};
  };
  ROVU_TRY(r.read_record({
      {"kind", common::JsonField::required, [&] { return str(m.kind); }},
      {"signature", common::JsonField::required, [&] { return str(m.signature); }},
      {"exception_type", common::JsonField::required, [&] { return str(m.exception_type); }},
      {"message", common::JsonField::required, [&] { return str(m.message); }},
      {"top_frames", common::JsonField::required,
       [&]() -> common::Status {
         ROVU_TRY(r.begin_array());
         while (ROVU_TRY(r.next_element())) m.top_frames.push_back(ROVU_TRY(r.read_string()));
         return {};
       }},
      {"version", common::JsonField::required, [&] { return str(m.version); }},
      {"crashed_at_ms", common::JsonField::required,
       [&]() -> common::Status {
         m.crashed_at_ms = ROVU_TRY(r.read_u64());
         return {};
       }},
      {"pid", common::JsonField::required,
       [&]() -> common::Status {
         m.pid = ROVU_TRY(r.read_u32());
         return {};
       }},
      {"binary_uuid", common::JsonField::optional,
       [&]() -> common::Status {
         m.binary_uuid = ROVU_TRY(r.read_string());
         return {};
       }},
  }));
  ROVU_TRY(r.finish());
  return m;
}

// A missing folder gives an empty list, and an error midway ends it with what was found. Names
// start with the time in milliseconds, so for times of equal length sorting puts the oldest first.
std::vector<fs::path> list_crash_markers(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the time from the name: "1700000000000-4242.json" gives 1700000000000. No dash, nothing
// before it, other characters or a number beyond 64 bits give none.
std::optional<uint64_t> name_time(const fs::path& marker) {
  const std::string stem = marker.stem().string();
  const auto dash = stem.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string_view number(stem.data(), dash);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || p != number.data() + number.size()) return std::nullopt;
  return v;
}

// The time inside the marker counts when the name carries one too. Otherwise the file's
// modification time is used, capped at now, and the inner time is the fallback when that cannot be
// read or lies before 1970.
uint64_t marker_time(const fs::path& marker, uint64_t crashed_at_ms, uint64_t now_ms) {
  if (name_time(marker)) return crashed_at_ms;
  std::error_code ec;
  const auto mtime = fs::last_write_time(marker, ec);
  if (ec) return crashed_at_ms;
  const auto system = std::chrono::file_clock::to_sys(mtime);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
  if (ms < 0) return crashed_at_ms;
  return std::min(static_cast<uint64_t>(ms), now_ms);
}

// The name alone is enough in the usual case; the file is opened only when the name has no time.
std::optional<uint64_t> crash_marker_age(const fs::path& marker, uint64_t now_ms) {
  std::optional<uint64_t> at = name_time(marker);
  if (!at) {
    std::ifstream in(marker, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    auto parsed = parse_marker(s.str());
    if (!parsed) return std::nullopt;
    at = marker_time(marker, parsed->crashed_at_ms, now_ms);
  }
  // A marker dated ahead of the clock gets age 0 and so counts as recent, instead of wrapping to a
  // huge age.
  return now_ms > *at ? now_ms - *at : 0;
}

std::size_t recent_markers(const fs::path& dir, uint64_t now_ms) {
  std::size_t recent = 0;
  for (const auto& m : list_crash_markers(dir))
    if (auto age = crash_marker_age(m, now_ms); age && *age < kLoopWindowMs) ++recent;
  return recent;
}

// Takes the name from a numbered line: "   3: run()" gives "run()". Lines starting with "at " hold
// a source position, not a frame, and are passed over.
std::optional<std::string> frame_of_line(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  if (line.starts_with("at ")) return std::nullopt;
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(colon + 2));
}

// Takes personal and machine-specific paths out of a text: with the home folder /home/u,
// "/home/u/a.cpp" becomes "$HOME/a.cpp". The walk up from the executable stops at the nearest
// folder ending in ".app".
std::string clean_frame(std::string text, const std::optional<std::string>& home,
                        const std::optional<fs::path>& exe) {
  if (home) replace_all(text, *home, "$HOME");
  if (exe)
    for (fs::path p = *exe; p.has_relative_path(); p = p.parent_path())
      if (p.extension() == ".app") {
        replace_all(text, p.string(), "$APP");
        break;
      }
  return text;
}

// Groups equal crashes: kind, frames and build go into the hash, the message does not, so crashes
// that differ only in their text share a signature. Any change to this layout splits existing
// groups.
std::string crash_signature(std::string_view kind, const std::vector<std::string>& frames,
                            std::string_view build_identifier) {
  std::string input = std::string(kind) + "|panic|";
  for (const auto& f : frames) input += f + "\n";
  input += "|" + std::string(build_identifier);
  return digest_hex(input);
}

common::Status write_marker(const fs::path& path, const CrashMarker& marker) {
  return platform::file::write_file_atomic(path, marker_json(marker),
                                           platform::file::FileAccess::process_default);
}

void start_crash_reporter(const std::optional<fs::path>& data_dir, ReporterSettings settings) {
  Process& p = process();
  // The folder is tested before the flag is set, so a start without a folder does not use up the
  // one chance to set the state.
  if (data_dir && !p.started.exchange(true)) {
    (void)platform::file::create_dirs(*data_dir, platform::file::FileAccess::process_default);
    p.settings = std::move(settings);
    p.data_dir = *data_dir;
    (void)platform::file::create_dirs(*data_dir / kPendingDir, platform::file::FileAccess::process_default);
    const uint64_t now = system_now_ms();
    // Counted once, before this run can add a marker, so the answer describes earlier runs and
    // stays fixed for the whole process.
    p.crash_loop = recent_markers(*data_dir / kPendingDir, now) >= kLoopThreshold;
  }
  // The hooks go in even without a folder, so a crash is still logged and printed.
  std::set_terminate(&terminate_hook);
  common::set_fatal_hook(&fatal_hook);
}

std::optional<fs::path> crash_data_dir() {
  return process().data_dir;
}
bool crash_loop() {
  return process().crash_loop;
}

// Works from the least demanding output to the most: log, standard error, then the marker file.
// Each failure on the way to the file is printed and ends the work, since nobody is left to handle
// an error.
void write_crash_marker(std::optional<std::string_view> message, std::string_view file, int line) {
  const std::string trace = backtrace_text();
  const std::string description =
      fmt::format("panicked at {}:{}:\n{}", file, line, message.value_or("panic (non-string payload)"));
  if (common::log_enabled(common::LogLevel::error, kRootTarget))
    common::log_write(common::LogLevel::error, kRootTarget, fmt::format("PANIC: {}\n{}", description, trace));
  stderr_text(fmt::format("PANIC: {}\n{}\n", description, trace));
  const Process& p = process();
  if (!p.data_dir) return;
  const fs::path dir = *p.data_dir / kPendingDir;
  // Made again here because the folder may have gone, or failed to be created, since the start.
  if (auto made = platform::file::create_dirs(dir, platform::file::FileAccess::process_default); !made)
    return stderr_text(
        fmt::format("[crash_reporter] could not create marker dir: {}\n", made.error().message));
  // When the folder is full the new crash is dropped and the older markers stay, which bounds the
  // disk space a crash loop can use.
  if (list_crash_markers(dir).size() >= kMaxMarkers)
    return stderr_text(
        fmt::format("[crash_reporter] pending dir is full ({} markers); dropping panic\n", kMaxMarkers));
  const std::string location = file.empty() ? std::string() : fmt::format("{}:{}", file, line);
  std::vector<std::string> frames;
  std::istringstream lines(backtrace_text());
  for (std::string l; std::getline(lines, l);)
    if (auto f = frame_of_line(l)) frames.push_back(std::move(*f));
  // Without a readable backtrace the source location stands in as the only frame, so crashes at
  // different places still get different signatures.
  if (frames.empty() && !location.empty()) frames.push_back(location);
  if (frames.size() > kTopFrames) frames.resize(kTopFrames);
  const auto home = home_text();
  const auto exe = exe_path();
  // Cleaning comes before the signature, so the same crash under two users' home folders hashes
  // alike.
  for (auto& f : frames) f = clean_frame(std::move(f), home, exe);
  CrashMarker m;
  m.kind = std::string(kPanicKind);
  m.signature = crash_signature(kPanicKind, frames, p.settings.build_identifier);
  m.exception_type = "panic";
  m.message = clean_frame(std::string(message.value_or("panic (non-string payload)")), home, exe);
  m.top_frames = std::move(frames);
  m.version = p.settings.build_identifier;
  m.crashed_at_ms = system_now_ms();
  m.pid = static_cast<uint32_t>(::getpid());
  // name_time and the sorting in list_crash_markers depend on this shape: time first, then a dash.
  const fs::path path = dir / fmt::format("{}-{}.json", m.crashed_at_ms, m.pid);
  if (auto written = write_marker(path, m); !written)
    stderr_text(fmt::format("[crash_reporter] could not write marker {}: {}\n", path.string(),
                            written.error().message));
}

// Sends what is pending in one request and returns nothing; failures are logged, and the files
// that remain are the retry queue.
void sweep_crash_markers(const fs::path& data_dir, const SweepOptions& o) {
  const auto now_ms = [&o] { return o.now_ms ? o.now_ms() : system_now_ms(); };
  const fs::path pending = data_dir / kPendingDir;
  const auto markers = list_crash_markers(pending);
  // With nothing to report, neither the request nor the last-sweep file is made.
  if (markers.empty() && !o.crash_loop) return;
  Json events = Json::array();
  std::vector<fs::path> sent;
  std::size_t skipped_over_cap = 0;
  if (o.crash_loop) {
    const uint64_t now = now_ms();
    const std::size_t count = recent_markers(pending, now);
    // The division groups times into windows: with a window of 60000 ms, 120000 and 179999 both
    // give 2. Repeated reports in one window with the same count thus carry the same id.
    const std::string insert_id =
        fmt::format("crash_loop|{}|{}|{}", o.build_identifier, now / kLoopWindowMs, count);
    Json e = crash_event("desktop_crash_loop", insert_id, uuid_of(insert_id), now, now, o.build_identifier);
    e["properties"]["version"] = o.build_identifier;
    e["properties"]["recent_marker_count"] = count;
    e["properties"]["window_ms"] = kLoopWindowMs;
    events.push_back(std::move(e));
  }
  for (const auto& path : markers) {
    // A crash-loop event takes one of the batch's places. Markers over the cap stay on disk for a
    // later sweep.
    if (events.size() >= kMaxBatch) {
      ++skipped_over_cap;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    if (in) s << in.rdbuf();
    // An unreadable file is kept, as the cause may pass; one that does not parse is deleted below,
    // because it would fail again every time.
    if (!in || in.bad()) {
      ROVU_LOG_WARN(kTarget, fmt::format("[crash_reporter] read {} failed: {}", path.string(), "unreadable"));
      continue;
    }
    auto m = parse_marker(s.str());
    if (!m) {
      ROVU_LOG_WARN(kTarget,
                    fmt::format("[crash_reporter] parse {} failed: {}", path.string(), m.error().message));
      (void)platform::file::remove_file(path);
      continue;
    }
    const uint64_t now = now_ms();
    const uint64_t at = marker_time(path, m->crashed_at_ms, now);
    // The file name keeps two markers with equal contents apart. The marker's own crashed_at_ms is
    // hashed, not the adjusted time, so the id does not shift between attempts.
    const std::string digest_input =
        fmt::format("{}|{}|{}|{}", m->signature, m->crashed_at_ms, m->pid, path.filename().string());
    Json e = crash_event("desktop_crash", digest_hex(digest_input), uuid_of(digest_input), at, now,
                         o.build_identifier);
    Json& p = e["properties"];
    p["kind"] = m->kind;
    p["exception_type"] = m->exception_type;
    // Only the event's copy is shortened; the marker and its signature are untouched.
    p["message"] = cut_utf8(m->message, kMaxEventMessage);
    p["top_frames"] = m->top_frames;
    p["signature"] = m->signature;
    p["version"] = m->version;
    p["crashed_at_ms"] = at;
    p["pid"] = m->pid;
    if (m->binary_uuid) p["$exception_image_uuid"] = *m->binary_uuid;
    events.push_back(std::move(e));
    // Listed only once its event is in the batch, so delete_sent cannot remove a marker that was
    // skipped. The crash-loop event has no file to list.
    sent.push_back(path);
  }
  if (!events.empty()) {
    Json batch;
    batch["api_key"] = o.api_key;
    // Counted before the move below empties the array.
    const std::size_t event_count = events.size();
    batch["batch"] = std::move(events);
    batch["historical_migration"] = false;
    if (auto t = rfc3339(now_ms())) batch["sent_at"] = *t;
    auto answer = post(o, batch.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    auto delete_sent = [&sent] {
      for (const auto& s : sent) (void)platform::file::remove_file(s);
    };
    // No answer at all, such as a timeout or a refused connection, keeps the files. As the ids are
    // derived from the markers, the next attempt sends the same ones.
    if (!answer) {
      ROVU_LOG_DEBUG(
          kTarget,
          fmt::format("[crash_reporter] PostHog POST failed ({}); retaining {} markers for next launch",
                      answer.error().message, sent.size()));
    } else if (answer->status >= 200 && answer->status <= 299) {
      delete_sent();
      ROVU_LOG_INFO(kTarget, fmt::format("[crash_reporter] swept crashes: sent={}, skipped_over_cap={}",
                                         event_count, skipped_over_cap));
    } else if (answer->status >= 400 && answer->status <= 499 && answer->status != 408 &&
               answer->status != 429) {
      delete_sent();
      ROVU_LOG_WARN(
          kTarget,
          fmt::format("[crash_reporter] PostHog rejected the crash batch with {} {}; dropped {} markers",
                      answer->status, answer->reason, sent.size()));
    } else {
      ROVU_LOG_INFO(
          kTarget,
          fmt::format("[crash_reporter] PostHog answered {} {}; retaining {} markers for next launch",
                      answer->status, answer->reason, sent.size()));
    }
  }
  // Written whatever the server answered, so it records that a sweep ran, not that it succeeded.
  if (auto w = platform::file::write_file_atomic(data_dir / kLastSweepFile, std::to_string(now_ms()),
                                                 platform::file::FileAccess::process_default);
      !w)
    ROVU_LOG_DEBUG(kTarget, fmt::format("[crash_reporter] last_sweep write failed: {}", w.error().message));
}

}  // namespace rovuvirod::desktop::crash_reporter

namespace rovuvirod::desktop {
namespace {

// Joins the build's settings to the reporter's sweep; each call fills fresh options, so the object
// keeps no state between sweeps.
class BuildSweep final : public CrashSweep {
 public:
  explicit BuildSweep(BuildSettings settings) : settings_(std::move(settings)) {}

  void sweep(const std::filesystem::path& data_dir) override {
    if (placeholder_host(settings_.analytics_ingest_host)) return;  // markers wait for a configured host
    crash_reporter::SweepOptions o;
    o.analytics_origin = "https://" + settings_.analytics_ingest_host;
    o.api_key = settings_.analytics_key;
    o.build_identifier = settings_.build_identifier;
    // Read from the process-wide state, so without an earlier start_crash_reporter this is false.
    o.crash_loop = crash_reporter::crash_loop();
    crash_reporter::sweep_crash_markers(data_dir, o);
  }

 private:
  // An own copy, so a sweep does not depend on the lifetime of the settings passed to
  // make_crash_sweep.
  const BuildSettings settings_;
};

}  // namespace

std::unique_ptr<CrashSweep> make_crash_sweep(const BuildSettings& settings) {
  return std::make_unique<BuildSweep>(settings);
}

}  // namespace rovuvirod::desktop
