// The live engine of the File Explorer share: one LiveEngine per served
// location, its sync root registered, connected and served through the
// cloud-file layer (platform/cloudfiles), its placeholders kept in step with
// the controller's listings.
//
// Lock order inside an engine: population_lock first, then the index mutex,
// then any other engine mutex taken alone. No engine lock but population_lock
// is held across a stream-port request or a call into the cloud-file layer
// that may wait on a callback.
//
// The stream-port client (the HTTPS executor and its classification of
// answers), the engine loop, the Cloud Files callback table and the pins
// worker are reached through LiveHooks: they come with the service that runs
// the share.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "file_streaming/records/bookkeeping.h"
#include "file_streaming/records/index.h"
#include "file_streaming/records/wire.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/cloudfiles.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace fs = std::filesystem;
namespace cf = platform::cloudfiles;
using wire::WireItem;

inline constexpr std::string_view kLog = "rovuvirod_desktop_lib::file_streaming::live";
inline constexpr std::string_view kProviderName = "Rovuvirod";
inline constexpr size_t kMaxIdentity = 4096;
inline constexpr uint32_t kOpenExclusiveWrite = cf::kOpenFlagExclusive | cf::kOpenFlagWriteAccess;
inline constexpr uint32_t kRefreshFlags = cf::kUpdateFlagMarkInSync | cf::kUpdateFlagDehydrate;

// --- The stream port ---------------------------------------------------------------

// Why a stream-port request gave nothing usable.
enum class StreamFailure : uint8_t { Forbidden, Missing, Gone, Unavailable, Transport, Unexpected };
std::string_view to_text(StreamFailure failure);

enum class ReadOutcome : uint8_t {
  ok,
  cancelled,
  not_found,
  forbidden,
  gone,
  unavailable,
  object_pending,
  stalled,
  transport,
  malformed,
  unexpected_status,
  refused,
};
std::string_view to_text(ReadOutcome outcome);

// The kind of a data read ("partial", "hydrate", "demand").
enum class ReadKind : uint8_t { partial, hydrate, demand };

// Why a request gave nothing usable, and the read outcome it counts as.
struct ReadFailure {
  StreamFailure failure = StreamFailure::Transport;
  ReadOutcome outcome = ReadOutcome::transport;
  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

struct RawAnswer {
  uint16_t status = 0;
  std::string body;
};

// Receives a body piece by piece (none larger than 64 KiB); false stops the read.
using ChunkSink = std::function<bool(std::string_view)>;
inline constexpr size_t kBodyChunk = 64 * 1024;

// The controller's stream port as an engine reaches it: the executor that
// sends a GET and classifies the answer (classify_answer). The refused state
// a 403 leads to is the engine's (stream_fetch, stream_read).
class StreamPort {
 public:
  virtual ~StreamPort() = default;
  // The whole body of a 2xx answer, or why there is none.
  virtual common::Expected<std::string, StreamFailure> fetch(const std::string& path) = 0;
  // One GET as it is answered, without classification (the orphan check).
  virtual common::Result<RawAnswer> get(const std::string& path) = 0;
  // A data read: the body of a 2xx answer handed to `sink` as it arrives.
  // A read the sink stopped answers success. By default the whole body of
  // fetch(), in pieces.
  virtual common::Expected<void, ReadFailure> read(const std::string& path, ReadKind kind,
                                                   const ChunkSink& sink);
};

// The classification of a non-2xx answer; logs it at info level with the
// reason (a body of 1 to 64 bytes of a-z and "_") and the retry-after text.
ReadFailure classify_answer(std::string_view path, int status, const std::optional<std::string>& retry_after,
                            std::string_view body);
// The outcome a failure of a whole-body fetch stands for.
ReadOutcome outcome_of(StreamFailure failure);
// Failed sends and body reads since the last read report.
std::atomic<uint64_t>& transport_failure_count();

// The latch part of the process-wide read statistics.
struct PendingLatch {
  std::chrono::steady_clock::time_point start;
  uint64_t key = 0;
  ReadOutcome cause = ReadOutcome::forbidden;
};
struct LatchSample {
  double millis = 0;
  ReadOutcome cause = ReadOutcome::forbidden;
  uint8_t resolution = 0;  // 0 resolved, 1 unresolved
};
inline constexpr size_t kLatencyBins = 7;
struct FetchAggregate {
  bool explicit_fetch = false;
  ReadOutcome outcome = ReadOutcome::ok;
  uint8_t result_class = 0;  // 0 none, 1 network unavailable, 2 access denied, 3 other
  uint64_t count = 0;
  uint64_t bytes = 0;
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds longest{0};
  std::array<uint64_t, kLatencyBins> bins{};
};
struct FetchSample {
  std::chrono::nanoseconds duration{0};
  bool explicit_fetch = false;
  uint8_t size_class = 0;
  ReadOutcome outcome = ReadOutcome::ok;
};
inline constexpr size_t kMaxAggregates = 32;
inline constexpr size_t kMaxSamples = 8;
struct ReadStats {
  std::mutex mu;
  std::vector<PendingLatch> pending_latches;
  std::vector<LatchSample> latch_samples;  // at most 8
  uint64_t overflow = 0;
  std::vector<FetchAggregate> aggregates;  // at most 32
  std::vector<FetchSample> samples;        // at most 8
  uint64_t fetches_seen = 0;
};
ReadStats& read_stats();
// Ends the first pending latch of `key` (the stats' lock held by the caller).
void close_latch(ReadStats& stats, uint64_t key, std::chrono::steady_clock::time_point now,
                 uint8_t resolution);

// Percent-encodes a path segment or query value (RFC 3986 unreserved bytes stay).
std::string encode_segment(std::string_view text);
void warn_unusable(std::string_view path, std::string_view message);

// --- The engine ------------------------------------------------------------------------

using FileId = int64_t;

// The transfer history of one file and its turns: transfers of a file plan
// their pieces one at a time, in the order they asked, and read them at
// once; a piece another transfer is reading is waited for, not read twice.
struct TransferState {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_ticket = 0;
  uint64_t now_serving = 0;
  uint64_t run_start = 0;  // the last run of bytes transferred back to back
  uint64_t run_end = 0;
  uint64_t window = 0;  // the last read-ahead window; 0 none
  // Where the last window planned ends: a program answered from a window's
  // first bytes reads on before the window lands.
  uint64_t window_end = 0;
  bool tail_done = false;
  std::vector<std::pair<uint64_t, uint64_t>> reading;  // the pieces being read now
  uint64_t landings = 0;                               // moves when a batch of pieces ends
};
struct OpenFile {
  std::shared_ptr<TransferState> state = std::make_shared<TransferState>();
  uint32_t opens = 0;
  bool fresh_open = false;
};
struct ActiveRead {
  FileId file = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t received = 0;
  bool cancelled = false;
};
struct ActivityTable {
  std::map<FileId, OpenFile> open_files;
  std::map<uint64_t, ActiveRead> active_reads;
  uint64_t next_read = 0;
  std::map<FileId, std::vector<std::pair<uint64_t, uint64_t>>> owed;
};

struct FootprintState {
  bool recount = false;  // a new measurement is wanted
  bool running = false;
  std::optional<uint64_t> last;
};

struct EngineOptions {
  fs::path root_path;
  fs::path index_path;
  std::string location_key;
  std::shared_ptr<cf::Platform> platform;
  std::shared_ptr<StreamPort> stream;
};

// One served share. Shared by its LiveRoot, its engine thread, the callbacks
// (through a weak holder) and the tasks that use it; it lives as long as any.
class LiveEngine : public std::enable_shared_from_this<LiveEngine> {
 public:
  LiveEngine(EngineOptions options, Index index);
  ~LiveEngine();  // ends an open refusal latch as unresolved
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  const fs::path root_path;
  const fs::path index_path;
  const std::string location_key;
  const std::shared_ptr<cf::Platform> platform;
  const std::shared_ptr<StreamPort> stream;
  const uint64_t latch_key;

  std::atomic<bool> reads_refused{false};
  std::atomic<bool> stopping{false};

  std::mutex population_lock;
  std::mutex index_mu;
  Index index;
  std::mutex holds_mu;
  std::vector<std::string> population_holds;
  std::mutex deferred_mu;
  std::map<std::string, std::string> deferred;  // id -> reason of the last failed change
  std::mutex refresh_mu;
  std::map<std::string, std::string> refresh_requests;  // id -> content version found on disk
  std::mutex notes_mu;
  std::set<std::pair<std::string, std::string>> notes;
  std::mutex found_mu;
  std::map<fs::path, std::string> found_copies;
  std::mutex gone_mu;
  std::set<std::string> gone;
  std::mutex notices_mu;
  std::vector<std::string> notices;  // for the user, told once (take_notice)
  std::mutex activity_mu;
  ActivityTable activity;
  std::mutex footprint_mu;
  FootprintState footprint;
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  bool woken = true;  // the first round runs at once
  std::mutex pins_mu;
  std::map<fs::path, uint8_t> pins;  // path -> PinKind
  bool pins_worker_running = false;
};

// --- Requests through the engine ------------------------------------------------------

// Enters the refused state (a 403): the first of a refusal period adds a
// pending latch and warns once.
void enter_refused(LiveEngine& engine);
// The executor's fetch, the refused state entered on a 403.
common::Expected<std::string, StreamFailure> stream_fetch(LiveEngine& engine, const std::string& path);
// A data read, likewise.
common::Expected<void, ReadFailure> stream_read(LiveEngine& engine, const std::string& path, ReadKind kind,
                                                const ChunkSink& sink);

// Sets the wake flag and signals the engine thread.
void wake_engine(LiveEngine& engine);
// Puts the item into the pending set and wakes the engine.
void request_recheck(LiveEngine& engine, const std::string& id);
// Asks the footprint worker to count again.
void set_recount(LiveEngine& engine);

// --- Placeholders: identity, metadata, the layer's calls -----------------------------------

struct Identity {
  std::string item_id;
  std::string content_version;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// {"itemId":...,"contentVersion":...}; refused past 4096 bytes with
// "identity of {} is {} bytes".
common::Result<std::vector<uint8_t>> identity_blob(std::string_view item_id,
                                                   std::string_view content_version);
std::optional<Identity> read_identity(std::span<const uint8_t> bytes);

struct PlaceholderReading {
  Identity identity;
  FileId file_id = 0;
  bool in_sync = false;
};
// Fails with "open: {}", "placeholder info: {}", "not a placeholder" or "identity unreadable".
common::Result<PlaceholderReading> read_placeholder(cf::Platform& platform, const fs::path& path);
std::optional<PlaceholderReading> read_identity_at(cf::Platform& platform, const fs::path& path);

struct ItemSource {
  enum Kind : uint8_t { folder, file, not_placeable } kind = not_placeable;
  wire::ByteSource source;
  uint64_t size = 0;
};
ItemSource item_source(const WireItem& item);

std::optional<cf::FileTime> parse_timestamp(std::string_view text);
cf::FsMetadata fs_metadata(const WireItem& item, const ItemSource& source, bool is_new);
// The extended-length form of a Windows path; other paths unchanged.
std::string long_path(std::string_view path);

// An item, its source and the name it gets on disk.
struct PlacementRecord {
  WireItem item;
  ItemSource source;
  std::string name;
};

// The index entry of a record placed under the folder `parent`.
Entry entry_from(const PlacementRecord& record, const std::string& parent);

// The records kept (their identities fit) and their create infos, in one order.
std::pair<std::vector<PlacementRecord>, std::vector<cf::PlaceholderCreateInfo>> build_create_infos(
    std::vector<PlacementRecord> records);
cf::HResult create_placeholders(cf::Platform& platform, const fs::path& folder,
                                std::span<cf::PlaceholderCreateInfo> infos);
cf::Expected<cf::ProtectedHandle> open_with_oplock(cf::Platform& platform, const fs::path& path,
                                                   uint32_t flags);

struct PlaceholderUpdate {
  std::optional<cf::FsMetadata> metadata;
  std::optional<std::vector<uint8_t>> identity;
  uint32_t flags = 0;
};
cf::HResult update_placeholder(cf::Platform& platform, const cf::ProtectedHandle& handle,
                               const PlaceholderUpdate& update);
// Clears read-only, updates under an exclusive handle, sets read-only again
// when it was set or the update wrote new metadata.
common::Result<void> update_placeholder_at(cf::Platform& platform, const fs::path& path,
                                           const PlaceholderUpdate& update);
bool is_cloud_placeholder(cf::Platform& platform, const fs::path& path);
// Deletes placeholders; a folder is emptied and removed when it can be; the
// user's own files stay, as do placeholders the user wrote to (not in sync)
// and the folders that hold them.
common::Result<void> remove_placeholder(cf::Platform& platform, const fs::path& path);
common::Result<void> empty_directory(cf::Platform& platform, const fs::path& path);

// --- Names on disk -------------------------------------------------------------------------

size_t utf16_units(std::string_view text);
// The longest prefix of at most `units` UTF-16 units, cut at a character boundary.
std::string_view utf16_prefix(std::string_view text, size_t units);
// Full Unicode case mappings of the whole text.
std::string lower_full(std::string_view text);
std::string upper_full(std::string_view text);

std::string name_on_disk(std::string_view wire_name);
std::pair<std::string, std::string> split_extension(std::string_view name);
std::string compose_name(std::string_view stem, std::string_view middle, std::string_view extension);
std::string collision_name(std::string_view name, std::string_view item_id);
// The name of the share's version of a file that the user changed meanwhile,
// placed beside the user's: "clip (the share's version).mov".
std::string conflict_name(std::string_view name);

enum class NameCheck : uint8_t { free, ours, taken };
NameCheck check_name_on_disk(cf::Platform& platform, const fs::path& path, std::string_view item_id);
std::string both_names_held(cf::Platform& platform, const fs::path& parent, std::string_view name,
                            std::string_view item_id);
// With the index locked by the caller.
std::vector<PlacementRecord> plan_names(const Index& index, std::string_view folder_id,
                                        const std::vector<WireItem>& items);
std::vector<std::string> child_names(const Index& index, std::string_view folder_id);

// --- Placement, refresh and copies --------------------------------------------------------

struct Change {
  enum Kind : uint8_t { remove, move, place, refresh } kind = remove;
  std::string id;
  std::string new_parent;     // move
  std::string new_wire_name;  // move
  WireItem item;              // place, refresh
};

std::vector<Change> plan_changes(const Index& index, const std::vector<WireItem>& items,
                                 const std::vector<std::string>& deleted_ids);
// With population_lock held by the caller.
common::Result<void> apply_change(LiveEngine& engine, const Change& change);
void apply_plan(LiveEngine& engine, const std::vector<Change>& plan);
void apply_item(LiveEngine& engine, const WireItem& item);
void retire_copies(LiveEngine& engine, const std::string& id);
bool held_open_elsewhere(LiveEngine& engine, const fs::path& path);
void request_refresh(LiveEngine& engine, const std::string& id, const std::string& version,
                     std::string_view finder);
// With the index locked by the caller.
void save_index(LiveEngine& engine, const Index& index);
bool note_once(LiveEngine& engine, const std::string& id, std::string note);
void forget_file_activity(LiveEngine& engine, FileId file);
std::optional<fs::path> placement_path(LiveEngine& engine, std::string_view id);
std::optional<fs::path> placement_path_locked(const LiveEngine& engine, const Index& index,
                                              std::string_view id);

// --- The stream port: listings and anchors --------------------------------------------------

common::Expected<std::vector<WireItem>, StreamFailure> list_children(LiveEngine& engine,
                                                                     std::string_view folder_id);
common::Expected<std::string, StreamFailure> fetch_head_anchor(LiveEngine& engine);
common::Expected<void, StreamFailure> ensure_anchor(LiveEngine& engine);

// --- Population and placement on demand ------------------------------------------------------

common::Expected<std::optional<WireItem>, StreamFailure> fetch_item(LiveEngine& engine, std::string_view id);
common::Expected<std::vector<PlacementRecord>, StreamFailure> list_folder(LiveEngine& engine,
                                                                          std::string_view folder_id);
void record_population(LiveEngine& engine, std::string_view folder_id,
                       const std::vector<PlacementRecord>& records, const std::vector<bool>& created);
// With population_lock held by the caller.
common::Expected<void, StreamFailure> populate_folder(LiveEngine& engine, std::string_view folder_id);
common::Expected<std::optional<fs::path>, StreamFailure> place_item(LiveEngine& engine, std::string_view id);

// --- Copies and orphans --------------------------------------------------------------------

enum class PlacementClass : uint8_t { in_place = 1, copy = 2, orphan = 3, unknown = 4 };
PlacementClass classify_placement(LiveEngine& engine, const fs::path& path, std::string_view item_id,
                                  FileId file);
// 1 removed; 0 not removed, worth another try; 2 left alone for good.
int settle_copy(LiveEngine& engine, const fs::path& path, PlacementClass placement,
                const std::string& item_id);

// --- Data transfer with owed ranges ----------------------------------------------------------

using Range = std::pair<uint64_t, uint64_t>;  // [start, end)

struct TransferRequest {
  FileId file = 0;
  uint64_t size = 0;
  cf::ConnectionKey connection;
  cf::TransferKey transfer = 0;
  Identity identity;
  wire::ByteSource source;
  Range required;
  Range optional;  // empty when start >= end
  bool explicit_fetch = false;
};
struct TransferResult {
  ReadOutcome outcome = ReadOutcome::ok;
  std::optional<cf::NtStatus> status;
  uint64_t bytes = 0;
};

// The status a failed fetch answers Windows with, by the failure's class.
cf::NtStatus status_of(StreamFailure failure);
// The stream-port path of a source's bytes (without the range query).
std::string source_path(const wire::ByteSource& source);

TransferResult transfer_ranges(LiveEngine& engine, const TransferRequest& request);
// The bytes of [start, end) exactly, or why not (a short or long answer is
// "malformed", a cancelled read "cancelled").
common::Expected<std::string, ReadFailure> read_piece(LiveEngine& engine, const wire::ByteSource& source,
                                                      Range range, uint64_t read_id, bool explicit_fetch);
uint64_t register_read(LiveEngine& engine, FileId file, Range range);
// Whether the read was cancelled (an id not registered counts as cancelled).
bool unregister_read(LiveEngine& engine, uint64_t read_id);
void owe_range(LiveEngine& engine, FileId file, Range range);
void pay_range(LiveEngine& engine, FileId file, Range range);
void subtract_range(std::vector<Range>& list, Range range);
void reset_transfer_history(LiveEngine& engine, FileId file);
void forget_idle_file(LiveEngine& engine, FileId file);
void record_fetch(bool explicit_fetch, ReadOutcome outcome, std::optional<cf::NtStatus> status,
                  uint64_t bytes, uint64_t file_size, std::chrono::steady_clock::time_point start);

// --- Callbacks ------------------------------------------------------------------------------

// The callback table of a served share; the callbacks hold the engine through
// `weak` and answer nothing once it is gone.
cf::CallbackTable live_callbacks(std::weak_ptr<std::shared_ptr<LiveEngine>> weak);
// A placeholder transfer with no entries that marks the folder complete.
void empty_transfer(cf::Platform& platform, cf::ConnectionKey connection, cf::TransferKey transfer);

// --- Pins and evictions ------------------------------------------------------------------------

// Why a path was queued: Windows dehydrates for its own reason, the user
// asked for it, or an attribute changed (a close, a failed acknowledgement).
enum class PinKind : uint8_t { system = 0, user = 1, changed = 2 };

// Adds paths to the engine's pins queue and makes sure its worker runs.
void queue_pins(LiveEngine& engine, const std::vector<fs::path>& paths, PinKind kind);
// The body of the "file-streaming-pins" thread.
void pins_worker(const std::shared_ptr<LiveEngine>& engine);
// Where freed items are reported ({item ids}, user); set once by the service.
void set_eviction_sink(std::function<void(std::vector<std::string>, bool user)> sink);
// The pause between attribute tests; shorter in tests.
void set_pin_retry_pause(std::chrono::milliseconds pause);

// Reports items the user freed ("fileStreaming.evicted"); an empty list is dropped.
void queue_evicted_report(std::vector<std::string> ids);

// --- The engine thread ---------------------------------------------------------------------------

// The start-up check, then feed rounds until the engine stops.
void run_engine(const std::shared_ptr<LiveEngine>& engine);
// The round's wait ends after this long without a wake; shorter in tests.
void set_round_interval(std::chrono::milliseconds interval);
// One round: feed, pending items, the index saved, found copies, the refusal probe.
void engine_round(LiveEngine& engine);
void startup_check(LiveEngine& engine);

// --- Footprint and hydration totals -----------------------------------------------------------

std::optional<std::pair<std::string, fs::path>> entry_path_locked(const LiveEngine& engine,
                                                                  const Index& index, const std::string& id);
std::vector<std::pair<std::string, fs::path>> placed_files(LiveEngine& engine);
std::optional<uint64_t> request_footprint(const std::shared_ptr<LiveEngine>& engine);
void measure_footprint(const std::shared_ptr<LiveEngine>& engine);
std::optional<std::pair<uint64_t, uint64_t>> hydrating_totals(LiveEngine& engine);

// --- Sync roots ---------------------------------------------------------------------------

struct ShareError {
  std::string code;  // "unsupported", "root_occupied", "other"
  std::string message;
  friend bool operator==(const ShareError&, const ShareError&) = default;
};
// The message of "unsupported": the share is a FUSE file system here.
inline constexpr std::string_view kUnsupportedMessage = "FUSE is not usable: /dev/fuse cannot be opened";
ShareError other_error(std::string message);

// What the service that runs the share plugs into the engine.
struct LiveHooks {
  // The stream-port client of a location (transport applied, location header
  // set); an error text when it cannot be had.
  std::function<common::Result<std::shared_ptr<StreamPort>>(const Location&)> stream_port;
  // The body of the "file-streaming-engine" thread; the default waits for
  // wakes until the engine stops.
  std::function<void(const std::shared_ptr<LiveEngine>&)> engine_loop;
  // The Cloud Files callback table of a served root; the default has none.
  // The callbacks hold the engine through a weak holder that goes when the
  // root is disconnected: a callback after that does nothing.
  std::function<cf::CallbackTable(std::weak_ptr<std::shared_ptr<LiveEngine>>)> callbacks;
  // Batches of paths whose attributes changed (pins).
  std::function<void(LiveEngine&, std::vector<fs::path>)> attributes_changed;
};

// Where the share lives and what it registers with.
struct LiveSetting {
  std::shared_ptr<cf::Platform> platform;
  LiveHooks hooks;
  // The application data folder (the state root is its "file-streaming").
  std::function<common::Result<fs::path>()> app_data_dir;
  // The user's folder the share folders go in.
  std::function<common::Result<fs::path>()> user_folder;
  std::string icon;     // "<program path>,0"
  std::string version;  // the build's version text
};
// The program's own: the local application data folder joined with the
// application id, the home folder, this program's path.
LiveSetting default_setting(std::shared_ptr<cf::Platform> platform, LiveHooks hooks);

struct Connection {
  cf::ConnectionKey key;
  std::shared_ptr<void> holder;  // the callbacks' context: they hold it weakly
  std::unique_ptr<cf::Platform::Watch> watch;
  bool connected = false;
};

struct LiveRoot {
  Connection connection;
  std::string name;
  std::string state_dir_name;
  std::shared_ptr<LiveEngine> engine;
  std::string sync_root_id;
  std::thread engine_thread;
  cf::Platform* platform = nullptr;
  ~LiveRoot();  // disconnects when still connected; never stops the engine thread
};

// The live roots of this process, by root name.
class LiveRoots {
 public:
  explicit LiveRoots(LiveSetting setting) : setting(std::move(setting)) {}
  ~LiveRoots();  // stops every root without removing anything

  LiveSetting setting;
  std::mutex mu;
  std::map<std::string, std::unique_ptr<LiveRoot>> roots;
};

common::Expected<std::string, ShareError> sync_root_id(std::string_view root_name);
common::Expected<fs::path, ShareError> state_root_dir(const LiveSetting& setting);

common::Expected<void, ShareError> start_root(LiveRoots& roots, const std::string& root_name,
                                              const Location& location, const fs::path& state_root,
                                              const fs::path& user_folder);
common::Expected<Connection, cf::HResult> connect_root(LiveRoots& roots, const fs::path& folder,
                                                       const std::shared_ptr<LiveEngine>& engine);
void disconnect_root(cf::Platform& platform, Connection& connection);

common::Expected<void, ShareError> serve_share(LiveRoots& roots, const std::string& profile_key,
                                               const std::vector<Location>& locations);
common::Expected<void, ShareError> stop_root(LiveRoots& roots, std::unique_ptr<LiveRoot> root, bool remove);
// The program's exit: every root stopped, nothing removed.
void stop_all(LiveRoots& roots);
common::Expected<std::vector<std::pair<std::string, cf::SyncRootInfo>>, ShareError> own_sync_roots(
    LiveRoots& roots);
common::Expected<void, ShareError> retire_sync_root(LiveRoots& roots, const cf::SyncRootInfo& info);
std::vector<std::shared_ptr<LiveEngine>> served_engines(LiveRoots& roots);
std::optional<fs::path> locate_item(LiveRoots& roots, std::string_view id);

// --- The page's tasks: reveal, open, evict -----------------------------------------------------

// How an item or a folder is shown to the user: each starts a program with
// its arguments as they are, never through a shell, and says whether it
// started (the platform's text when not).
enum class OpenOutcome : uint8_t {
  opened = 0,
  application_not_installed = 1,
  failed = 2,
  revealed = 3,
  not_listed = 4
};
std::string_view to_text(OpenOutcome outcome);
struct Opener {
  std::function<common::Result<void>(const fs::path&)> reveal;  // selected in its folder
  std::function<common::Result<void>(const fs::path&)> open_folder;
  std::function<OpenOutcome(const fs::path&)> open_file;  // with its program
};
// The desktop's: the file manager's D-Bus interface selects an item (its
// folder is opened when no file manager answers), xdg-open opens the rest.
// `tools_dir`, when set, is where the programs are taken from.
Opener system_opener(fs::path tools_dir = {});

// Where the first live root whose index places the item has it.
std::optional<fs::path> item_path(LiveRoots& roots, std::string_view id);
// What the page's share commands answer while no root is served.
inline constexpr std::string_view kShareNotRunning = "The share isn't running";
// The empty text once the opener started, else the text the page shows.
std::string reveal_item(LiveRoots& roots, std::string id, const Opener& opener);
std::string open_root_folder(LiveRoots& roots, std::string root_name, const Opener& opener);

// The item refreshed to the controller's version unless another program
// holds it, placed when missing, then opened or revealed.
std::pair<OpenOutcome, std::optional<fs::path>> open_item(LiveRoots& roots, std::string_view id, bool reveal,
                                                          const Opener& opener);
std::optional<fs::path> resolve_open_target(LiveRoots& roots, std::string_view id);
OpenOutcome open_or_reveal(const fs::path& path, bool reveal, const Opener& opener);

// What the share has to tell the user (both versions of a file kept), once:
// the notices of every live root, joined; taken away with the answer.
std::optional<std::string> take_notice(LiveRoots& roots);

// Every hydrated placeholder of every live root freed and reported.
enum class EvictOutcome : uint8_t { cleared, partial, failed };
std::string_view to_text(EvictOutcome outcome);
EvictOutcome evict_downloads(LiveRoots& roots);

// The callbacks a registration answers with while it is being removed.
cf::CallbackTable removal_callbacks(cf::Platform& platform, std::weak_ptr<void> holder);

// A state folder name read back from a registration's context, when valid.
std::optional<std::string> state_dir_name_of(std::span<const uint8_t> context);

}  // namespace rovuvirod::desktop::file_streaming::live
