// The media scheme "rovuvirod-media": how the web view reads media and
// library files. A request names a file by an id and a name (or a path
// inside a program's output or a team's CMAF package), never by a local
// path; the controller resolves the name to a path (cached briefly), and the
// file is served with byte ranges, validators, caching headers and
// cross-origin rules. Each request runs as a task of its own; the page can
// cancel running and future requests by a load id ("X-Rovuvirod-Load").
//
// URL forms (the path after the host "localhost"; segments are taken as
// they stand, never percent-decoded):
//   /{fileId}/{name}                 a library file's rendition  -> file.path
//   /program/{path}[?CMCD=...]       a program output             -> program.path
//   /teams-cmaf/{fileId}/{path}      a team's CMAF package        -> team.cmafPath
//
// Where this differs from the system the program targets: a file's body is
// streamed from the open file as the web view takes it, never read whole;
// a read that fails after the headers have gone ends the load early instead
// of turning into a 500 answer. A file is opened on a thread of its own,
// without waiting for a FIFO's writer and with a deadline, so that an open
// that never returns (a hung network mount) holds no worker that other
// requests need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::protocol {

using platform::shell::SchemeRequest;
using platform::shell::SchemeResponder;
using platform::shell::SchemeResponse;

// --- What a request names ---------------------------------------------------------

struct MediaTarget {
  enum class Kind : uint8_t { indexed, program, teams_cmaf };
  Kind kind = Kind::indexed;
  std::string file_id;  // empty for program
  std::string name;
  std::optional<std::string> cmcd;  // program only

  // "file.path", "program.path" or "team.cmafPath".
  std::string_view procedure() const;
  // The input object as compact JSON, keys in the order the controller takes them.
  std::string input_json() const;
  // Indexed { file_id: "...", name: "..." } and the like, for log lines.
  std::string diagnostic() const;
  friend bool operator==(const MediaTarget&, const MediaTarget&) = default;
};

// The path of a request URI ("rovuvirod-media://localhost/x?y") as a
// target; none when it is not one of the forms (the request is then 400).
std::optional<MediaTarget> parse_media_uri(std::string_view uri);
// The value of the first form-encoded query pair named exactly "CMCD".
std::optional<std::string> read_cmcd(std::string_view query);
// Every byte visible ASCII or tab: a header value the scheme reads.
bool visible_ascii(std::string_view value);

inline constexpr std::string_view kUnparseableMessage =
    "expected rovuvirod://localhost/{fileId}/{name}, rovuvirod://localhost/program/{path} or "
    "rovuvirod://localhost/teams-cmaf/{fileId}/{path}";

// --- Resolution failures ------------------------------------------------------------

struct MediaResolveError {
  enum class Kind : uint8_t { controller, timeout, unreachable, bad_reply, invalid_path };
  Kind kind = Kind::unreachable;
  std::string message;
  std::optional<std::string> reason_code;  // controller
  uint16_t status = 0;                     // controller
  friend bool operator==(const MediaResolveError&, const MediaResolveError&) = default;
};

struct ResponseParts {
  std::string message;
  std::optional<std::string> reason_code;
  uint16_t status = 0;
};
// The status a failure gives the page: a controller's own (5xx turned into
// 503), 400 for a bad name, 503 for the rest.
ResponseParts error_into_response_parts(MediaResolveError error);
// A controller's answer to a procedure read as the media scheme and the
// local-file commands read it: the JSON of a 2xx answer without "error", or
// the failure with the status and reason code the page receives.
common::Expected<nlohmann::json, MediaResolveError> interpret_trpc_reply(std::string_view procedure,
                                                                         int status, std::string_view body);

// Whether a file id and rendition name may be asked for: the id begins with
// "file_"; the name is not empty and holds no "..", "/" or "\".
bool valid_rendition_pair(std::string_view file_id, std::string_view name);
// Whether an answer may be cached: not the renditions that change
// ("mskim_", "fstrip_", "sized_") and not playlists (".m3u8").
bool is_cacheable_target(const MediaTarget& target);

// --- Responses ----------------------------------------------------------------------

struct ByteRange {
  uint64_t start = 0;
  uint64_t last = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
struct RangeDecision {
  enum class Kind : uint8_t { whole, range, unsatisfiable };
  Kind kind = Kind::whole;
  ByteRange range;
  friend bool operator==(const RangeDecision&, const RangeDecision&) = default;
};
// Reads a Range header against a file of `size` bytes. Outside input: a
// malformed, multiple, reversed or overflowing range is the whole file.
RangeDecision decide_range(std::optional<std::string_view> header, uint64_t size);

// Whether an If-None-Match header matches the entity tag ("*", a weak form).
bool etag_matches(std::string_view if_none_match, std::string_view etag);
// The Content-Type for the text after the path's last ".".
std::string_view content_type_for(std::string_view path);

void append_cors_headers(SchemeResponse& response, const std::optional<std::string>& origin);
SchemeResponse error_response(uint16_t status, std::string_view message,
                              const std::optional<std::string>& origin,
                              const std::optional<std::string>& reason_code);
SchemeResponse preflight_response(const std::optional<std::string>& origin);

inline constexpr std::string_view kNoCache = "no-cache";
inline constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

struct ServeRequest {
  std::filesystem::path path;
  std::optional<std::string> range;
  std::optional<std::string> if_none_match;
  std::optional<std::string> origin;
  std::optional<std::string> cache_control;  // none: "no-cache" with an ETag
};
// Answers with the file opened for the request (or the failure of its open,
// 503): whole (200), one range (206), not modified (304), unsatisfiable
// (416) or an error. Blocking: run it on a blocking worker. The body is a
// stream over the open file.
SchemeResponse serve_file(const ServeRequest& request, common::Result<platform::file::File> opened);

// --- Origins -------------------------------------------------------------------------

// The page origins whose requests get cross-origin headers, compared byte
// for byte. The start option's origin (set once by the program's entry) is
// read at every request.
struct OriginRules {
  std::vector<std::string> fixed;  // product web, the shell's own, development
  bool include_start_origin = true;
};
// The product web origin, the embedded front end's three origins and the
// development server's two, in that order.
std::vector<std::string> default_origins(std::string_view product_web_host, std::string_view app_scheme);
// The origin accepted with "--webview-origin", set once by the entry.
void set_start_origin(std::string origin);
std::optional<std::string> start_origin();
// The request's "Origin" when it is on the list (and visible ASCII, not "null").
std::optional<std::string> allowed_origin(const OriginRules& rules, std::optional<std::string_view> header);

// --- The scheme ----------------------------------------------------------------------

struct MediaOptions {
  std::shared_ptr<ipc::TransportCell> transport;
  common::Clock* clock = nullptr;  // the cache's ages and the retry waits; none: the system's
  OriginRules origins;
  std::chrono::milliseconds resolve_timeout{240000};
  std::chrono::milliseconds retry_wait{500};
  std::size_t task_threads = 2;
  std::size_t blocking_threads = 8;
  // A file's open that has not returned by then (a hung network mount)
  // fails the request with 503; at most `max_opens` opens run at a time.
  std::chrono::milliseconds open_timeout{20000};
  std::size_t max_opens = 64;
};

// One per process in the program; tests make their own. Destroying it stops
// its tasks (their requests end unanswered) and waits for its threads.
class MediaScheme {
 public:
  explicit MediaScheme(MediaOptions options);
  ~MediaScheme();
  MediaScheme(const MediaScheme&) = delete;
  MediaScheme& operator=(const MediaScheme&) = delete;

  // The scheme's handler: runs the request as a task (registered under its
  // load id when it has one) and answers through the responder when done.
  void handle(SchemeRequest request, std::string shell_origin, SchemeResponder responder);
  // Ends every running task of the id and refuses later requests with it
  // (until 1024 newer ids have been cancelled).
  void cancel_load(std::string_view load_id);

  // Resolves a library file's rendition (shared with the local-file
  // commands), blocking the caller until the task is done.
  common::Expected<std::string, MediaResolveError> resolve_rendition_file_blocking(std::string file_id,
                                                                                   std::string name);

  // Registers blocking work under a load id: its flag is set when the id is
  // cancelled; none when the id was cancelled already. `done` ends the
  // registration (so does dropping it).
  struct BlockingLoad {
    std::shared_ptr<std::atomic<bool>> stopped;
    std::function<void()> done;
  };
  std::optional<BlockingLoad> register_blocking_load(std::string_view load_id);

  // How many registrations run under an id; for tests of the registry.
  std::size_t running_loads(std::string_view load_id) const;
  bool is_cancelled(std::string_view load_id) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rovuvirod::desktop::protocol
