// The callback table of a served share: reads of placeholder data, folder
// listings, cancels, opens and closes by other programs, dehydration, and the
// deletes and renames only this program may make.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

using Weak = std::weak_ptr<std::shared_ptr<LiveEngine>>;
// 8 MiB. The first read of a fresh open is let through up to this size without looking at what is
// on disk.
constexpr uint64_t kOpeningGateSpan = 8u << 20;

uint32_t own_pid() {
  return static_cast<uint32_t>(::getpid());
}
// Gives 0 when the platform names no process. That never equals own_pid, so such a caller is
// treated as another program.
uint32_t pid_of(const cf::CallbackInfo& info) {
  return info.process_info ? info.process_info->process_id : 0;
}
// Joins the volume and the path within it as plain text, as in "C:" and "\share\a.txt".
fs::path full_path(const cf::CallbackInfo& info) {
  return fs::path(info.volume_dos_name + info.normalized_path);
}

// Ends a fetch with a status and no bytes, for the whole required range. If the answer itself
// fails, that is only logged.
void answer_fetch(cf::Platform& platform, const cf::CallbackInfo& info, const cf::CallbackParameters& p,
                  cf::NtStatus status) {
  cf::OperationInfo op{cf::OperationType::transfer_data, info.connection_key, info.transfer_key};
  cf::OperationParameters params =
      cf::TransferDataParams{0, status, {}, p.fetch_data.required_file_offset, p.fetch_data.required_length};
  if (auto hr = platform.execute(op, params); cf::failed(hr))
    ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] answer fetch: {}", cf::hresult_text(hr)));
}

bool completes_file_on_disk(cf::Platform& platform, const fs::path& path, uint64_t offset, uint64_t end,
                            uint64_t size) {
  auto info = platform.placeholder_info(path);
  if (!info) return false;
  // The end is clipped to the file size before counting. For a size of 100 with 60 bytes on disk,
  // a request for 60..120 asks for 40, and 60 + 40 equals 100, so it completes the file; with 50
  // on disk it would not.
  const uint64_t stop = std::min(size, end);
  const uint64_t asked = stop > offset ? stop - offset : 0;
  return static_cast<uint64_t>(info->on_disk_data_size) + asked == size;
}

// Checks run in order: identity, refusal, placement, version, range and the opening gate, and only
// then does transfer_ranges run. Each early return must answer the request with a failing status,
// since the reading program is waiting for it.
void fetch_data(LiveEngine& engine, const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  auto& platform = *engine.platform;
  const auto start = std::chrono::steady_clock::now();
  const FileId file = info.file_id;
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(info.file_size, 0));
  const bool explicit_fetch = (p.fetch_data.flags & cf::kFetchDataFlagExplicitHydration) != 0;
  bool fresh = false;
  {
    std::lock_guard lock(engine.activity_mu);
    if (auto it = engine.activity.open_files.find(file); it != engine.activity.open_files.end()) {
      // True just for the first fetch after an open that found no other opens, and only while
      // nothing but this entry holds the file's state. The flag is cleared right after, so later
      // fetches of the same open pass the gate below.
      fresh = it->second.fresh_open && it->second.opens == 1 && it->second.state.use_count() == 1;
      it->second.fresh_open = false;
    }
  }
  auto identity = read_identity(info.file_identity);
  if (!identity) return answer_fetch(platform, info, p, cf::kStatusCloudFileUnsuccessful);
  if (engine.reads_refused) {
    record_fetch(explicit_fetch, ReadOutcome::refused, cf::kStatusCloudFileAccessDenied, 0, size, start);
    return answer_fetch(platform, info, p, cf::kStatusCloudFileAccessDenied);
  }
  const fs::path path = full_path(info);
  auto placement = classify_placement(engine, path, identity->item_id, file);
  if (placement == PlacementClass::copy || placement == PlacementClass::orphan) {
    // A listing hands its placeholders over before it records them in the
    // index: a read of one just listed waits for that listing to finish.
    { std::lock_guard population(engine.population_lock); }
    // Asked again once a running listing has had time to record its items; only a second copy or
    // orphan answer is treated as a stray file.
    placement = classify_placement(engine, path, identity->item_id, file);
  }
  if (placement == PlacementClass::copy || placement == PlacementClass::orphan) {
    bool inserted;
    {
      std::lock_guard lock(engine.found_mu);
      // Keyed by path, so the log line and the wake-up happen when a path is first added, and
      // repeated reads of the same copy merely fail.
      inserted = engine.found_copies.emplace(path, identity->item_id).second;
    }
    if (inserted) {
      ROVU_LOG_INFO(kLog,
                    fmt::format("[file-streaming] a read found a copy of {} the index does not place, at {}",
                                identity->item_id, path.string()));
      wake_engine(engine);
    }
    return answer_fetch(platform, info, p, cf::kStatusCloudFileUnsuccessful);
  }
  std::optional<wire::ByteSource> source;
  bool current = false;
  {
    // The source is copied out so that the transfer runs without index_mu. An item that is unknown
    // or not a file leaves current false, and whenever current is true, source is set, which the
    // dereference further down relies on.
    std::lock_guard lock(engine.index_mu);
    auto it = engine.index.entries.find(identity->item_id);
    if (it != engine.index.entries.end()) {
      if (auto* f = std::get_if<FileShape>(&it->second.shape)) {
        current = it->second.content_version == identity->content_version;
        source = f->source;
      }
    }
  }
  // The placeholder's version is not the one in the index, so its bytes would belong to other
  // content. The read fails, and a refresh or a recheck is requested depending on what mark_stale
  // answers.
  if (!current) {
    bool stale;
    {
      std::lock_guard lock(engine.index_mu);
      stale = engine.index.mark_stale(identity->item_id);
    }
    if (stale)
      request_refresh(engine, identity->item_id, identity->content_version, "a read");
    else
      request_recheck(engine, identity->item_id);
    return answer_fetch(platform, info, p, cf::kStatusCloudFileUnsuccessful);
  }
  // Both ranges are half-open, start included and end excluded. A negative optional length counts
  // as an empty range.
  const uint64_t rs = static_cast<uint64_t>(p.fetch_data.required_file_offset);
  const uint64_t re = rs + static_cast<uint64_t>(p.fetch_data.required_length);
  const uint64_t os = static_cast<uint64_t>(p.fetch_data.optional_file_offset);
  const uint64_t oe = os + static_cast<uint64_t>(std::max<int64_t>(p.fetch_data.optional_length, 0));
  ROVU_LOG_DEBUG(kLog,
                 fmt::format("[file-streaming] fetch_data {} required {}..{} optional {}..{} explicit={} for "
                             "process {}",
                             identity->item_id, rs, re, os, oe, explicit_fetch, pid_of(info)));
  // Also keeps the subtraction below from wrapping, because it guarantees that rs lies inside the
  // file. An empty file always ends here.
  if (rs >= size) return answer_fetch(platform, info, p, cf::kStatusCloudFileUnsuccessful);
  const uint64_t span = std::min(size, re) - rs;
  // A read is released only when all of this holds: a fresh open, not explicit, no optional range,
  // more than 8 MiB, and enough to complete the file. The first read of 0..20 MiB in an empty 20
  // MiB placeholder is released with a timeout status, while one of 0..1 MiB proceeds. The disk is
  // asked last, when the cheaper tests have not already decided.
  const bool proceed = !fresh || explicit_fetch || p.fetch_data.optional_length > 0 ||
                       span <= kOpeningGateSpan || !completes_file_on_disk(platform, path, rs, re, size);
  if (!proceed) {
    ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] released the opening of {}", identity->item_id));
    return answer_fetch(platform, info, p, cf::kStatusCloudFileRequestTimeout);
  }
  TransferRequest request{file,     size,     info.connection_key, info.transfer_key, *identity, *source,
                          {rs, re}, {os, oe}, explicit_fetch};
  auto result = transfer_ranges(engine, request);
  record_fetch(explicit_fetch, result.outcome, result.status, result.bytes, size, start);
  forget_idle_file(engine, file);
  // A result without a status gets no further answer from here.
  if (result.status) answer_fetch(platform, info, p, *result.status);
}

// Validation is not offered: each request is answered as not supported.
void validate_data(LiveEngine& engine, const cf::CallbackInfo& info, const cf::CallbackParameters&) {
  cf::OperationInfo op{cf::OperationType::ack_data, info.connection_key, info.transfer_key};
  cf::OperationParameters params = cf::AckDataParams{0, cf::kStatusCloudFileNotSupported, 0, 0};
  (void)engine.platform->execute(op, params);  // a refusal: one that cannot be delivered ends the request too
}

void cancel_fetch_data(LiveEngine& engine, const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  const uint64_t cs = static_cast<uint64_t>(p.cancel.file_offset);
  const uint64_t ce = cs + static_cast<uint64_t>(p.cancel.length);
  const bool timeout = (p.cancel.flags & cf::kCancelFlagIoTimeout) != 0;
  const bool user = (p.cancel.flags & cf::kCancelFlagIoAborted) != 0;
  ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] cancel_fetch_data {}..{} timeout={} user={}", cs, ce,
                                   timeout, user));
  {
    std::lock_guard lock(engine.activity_mu);
    // Flags each active read of the file that overlaps the cancelled range. A cancel of 10..20
    // leaves a read of 0..10 alone but marks one of 0..11. Setting the flag stops nothing by
    // itself; the code running the read has to look at it.
    for (auto& [id, read] : engine.activity.active_reads)
      if (read.file == info.file_id && read.start < ce && cs < read.end) read.cancelled = true;
  }
  // Only a timeout resets the file's history; a cancel by the user leaves it as it was.
  if (timeout) reset_transfer_history(engine, info.file_id);
}

// Tells whether the folder or one of its ancestors is on hold. A hold on the root covers every
// folder, even one the index does not know.
bool held_from_population(LiveEngine& engine, const std::string& folder) {
  std::vector<std::string> holds;
  {
    std::lock_guard lock(engine.holds_mu);
    // Copied so that holds_mu is released before index_mu is taken; the two are never held
    // together here.
    holds = engine.population_holds;
  }
  if (holds.empty()) return false;
  auto held = [&](std::string_view id) { return std::ranges::find(holds, id) != holds.end(); };
  if (held(kRootItem)) return true;
  std::lock_guard lock(engine.index_mu);
  std::string id = folder;
  // Climbs from the folder through its parents. The step limit ends the walk even if the parent
  // links form a loop.
  for (size_t step = 0; step <= kMaxPlacementDepth; ++step) {
    if (held(id)) return true;
    auto it = engine.index.entries.find(id);
    if (it == engine.index.entries.end()) return false;
    id = it->second.parent;
  }
  return false;
}

// Lists a folder the first time the platform asks for its contents. Held folders, unreadable
// identities and folders already populated get an empty answer, and a failed listing is answered
// with the status of its error.
void fetch_placeholders(LiveEngine& engine, const cf::CallbackInfo& info, const cf::CallbackParameters&) {
  auto& platform = *engine.platform;
  const fs::path path = full_path(info);
  ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] fetch_placeholders {} for process {}", path.string(),
                                   pid_of(info)));
  std::string folder;
  if (info.file_id == info.sync_root_file_id) {
    folder = std::string(kRootItem);
  } else {
    auto identity = read_identity(info.file_identity);
    if (!identity) return empty_transfer(platform, info.connection_key, info.transfer_key);
    folder = identity->item_id;
  }
  if (held_from_population(engine, folder))
    return empty_transfer(platform, info.connection_key, info.transfer_key);
  // Held from the populated check to the recording, so two requests for one folder cannot both
  // list it. fetch_data also waits on this lock before it calls a file a stray, so releasing it
  // before record_population would make fresh placeholders look like copies.
  std::lock_guard population(engine.population_lock);
  {
    std::lock_guard lock(engine.index_mu);
    if (engine.index.folder_populated(folder))
      return empty_transfer(platform, info.connection_key, info.transfer_key);
  }
  cf::OperationInfo op{cf::OperationType::transfer_placeholders, info.connection_key, info.transfer_key};
  auto records = list_folder(engine, folder);
  if (!records) {
    cf::OperationParameters params = cf::TransferPlaceholdersParams{
        cf::kTransferPlaceholdersFlagDisableOnDemandPopulation, status_of(records.error()), 0, {}, 0};
    (void)platform.execute(op, params);  // an answer that cannot be delivered ends the request too
    return;
  }
  // infos has to outlive the execute call: the parameters only hold a span over it, and the result
  // of each entry is read back from it afterwards.
  auto [kept, infos] = build_create_infos(std::move(*records));
  cf::OperationParameters params = cf::TransferPlaceholdersParams{
      cf::kTransferPlaceholdersFlagDisableOnDemandPopulation, cf::kStatusSuccess,
      static_cast<int64_t>(infos.size()), std::span(infos), 0};
  // Returning before record_population keeps placeholders that were never delivered out of the
  // index.
  if (auto hr = platform.execute(op, params); cf::failed(hr)) {
    ROVU_LOG_WARN(
        kLog, fmt::format("[file-streaming] transfer placeholders for {}: {}", folder, cf::hresult_text(hr)));
    return;
  }
  std::vector<bool> created;
  // The call can succeed while single entries fail, so each entry's own result is noted, in the
  // order of infos.
  for (const auto& i : infos) created.push_back(!cf::failed(i.result));
  record_population(engine, folder, kept, created);
}

void open_completed(LiveEngine& engine, const cf::CallbackInfo& info, const cf::CallbackParameters&) {
  if (pid_of(info) == own_pid()) return;
  std::lock_guard lock(engine.activity_mu);
  auto& open = engine.activity.open_files[info.file_id];
  // Fresh only when nobody else had the file open. A second open while the first lasts clears the
  // flag, so the opening gate in fetch_data no longer applies.
  open.fresh_open = open.opens == 0;
  ++open.opens;
}

void close_completed(LiveEngine& engine, const cf::CallbackInfo& info, const cf::CallbackParameters&) {
  if (pid_of(info) == own_pid()) return;
  {
    std::lock_guard lock(engine.activity_mu);
    auto it = engine.activity.open_files.find(info.file_id);
    // A close may arrive for an open that was never counted; the test keeps the count from
    // dropping below zero.
    if (it != engine.activity.open_files.end() && it->second.opens > 0) --it->second.opens;
  }
  forget_idle_file(engine, info.file_id);
  queue_pins(engine, {full_path(info)}, PinKind::changed);
}

void dehydrate(LiveEngine& engine, const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
  ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] dehydrate {} (flags {}, reason {})",
                                   full_path(info).string(), p.dehydrate.flags, p.dehydrate.reason));
  cf::OperationInfo op{cf::OperationType::ack_dehydrate, info.connection_key, info.transfer_key};
  cf::OperationParameters params = cf::AckDehydrateParams{0, cf::kStatusSuccess, {}};
  auto hr = engine.platform->execute(op, params);
  if (cf::failed(hr))
    ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] dehydrate: {}", cf::hresult_text(hr)));
  // Acknowledged first because the kind depends on it: a failed acknowledgement queues the path as
  // changed even when the user asked for the dehydration.
  PinKind kind = cf::failed(hr)                                           ? PinKind::changed
                 : p.dehydrate.reason == cf::kDehydrationReasonUserManual ? PinKind::user
                                                                          : PinKind::system;
  queue_pins(engine, {full_path(info)}, kind);
}

// Allows the change when the calling process is this one and refuses it otherwise. Ack and Params
// must belong together, and Params must begin with flags and status, as both acknowledgement types
// used below do.
template <cf::OperationType Ack, class Params>
void own_changes_only(LiveEngine& engine, const cf::CallbackInfo& info, std::string_view what) {
  cf::OperationInfo op{Ack, info.connection_key, info.transfer_key};
  if (pid_of(info) == own_pid()) {
    cf::OperationParameters params = Params{0, cf::kStatusSuccess};
    if (auto hr = engine.platform->execute(op, params); cf::failed(hr))
      ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] {}: {}", what, cf::hresult_text(hr)));
    return;
  }
  ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] refused a {} by process {}", what, pid_of(info)));
  cf::OperationParameters params = Params{0, cf::kStatusCloudFileAccessDenied};
  (void)engine.platform->execute(op, params);  // a refusal: one that cannot be delivered ends the request too
}

void delete_requested(LiveEngine& engine, const cf::CallbackInfo& info, const cf::CallbackParameters&) {
  own_changes_only<cf::OperationType::ack_delete, cf::AckDeleteParams>(engine, info, "delete");
}
void rename_requested(LiveEngine& engine, const cf::CallbackInfo& info, const cf::CallbackParameters&) {
  own_changes_only<cf::OperationType::ack_rename, cf::AckRenameParams>(engine, info, "rename");
}

using Handler = void (*)(LiveEngine&, const cf::CallbackInfo&, const cf::CallbackParameters&);

// The table holds only a weak reference, so it does not keep the engine alive. The extra pointer
// level lets callbacks be bound while the holder is still empty; until it is filled, and after it
// is gone, a callback does nothing.
cf::Callback bind_engine(Weak weak, Handler handler) {
  return [weak = std::move(weak), handler](const cf::CallbackInfo& info, const cf::CallbackParameters& p) {
    auto holder = weak.lock();
    if (!holder || !*holder) return;
    // A copy of its own keeps the engine alive until the handler returns, even if the holder is
    // cleared meanwhile.
    std::shared_ptr<LiveEngine> engine = *holder;
    handler(*engine, info, p);
  };
}

}  // namespace

// Answers a listing request with success and no entries. The flag tells the platform that the
// folder needs no further listing on demand.
void empty_transfer(cf::Platform& platform, cf::ConnectionKey connection, cf::TransferKey transfer) {
  cf::OperationInfo op{cf::OperationType::transfer_placeholders, connection, transfer};
  cf::OperationParameters params =
      cf::TransferPlaceholdersParams{cf::kTransferPlaceholdersFlagDisableOnDemandPopulation, 0, 0, {}, 0};
  if (auto hr = platform.execute(op, params); cf::failed(hr))
    ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] empty transfer: {}", cf::hresult_text(hr)));
}

cf::CallbackTable live_callbacks(std::weak_ptr<std::shared_ptr<LiveEngine>> weak) {
  // Used for notices that need no answer or work. A cancelled listing is among them, so
  // fetch_placeholders runs to its end regardless.
  auto ignore = [](const cf::CallbackInfo&, const cf::CallbackParameters&) {};
  using T = cf::CallbackType;
  return {
      {T::fetch_data, bind_engine(weak, fetch_data)},
      {T::validate_data, bind_engine(weak, validate_data)},
      {T::cancel_fetch_data, bind_engine(weak, cancel_fetch_data)},
      {T::fetch_placeholders, bind_engine(weak, fetch_placeholders)},
      {T::cancel_fetch_placeholders, ignore},
      {T::notify_file_open_completion, bind_engine(weak, open_completed)},
      {T::notify_file_close_completion, bind_engine(weak, close_completed)},
      {T::notify_dehydrate, bind_engine(weak, dehydrate)},
      {T::notify_dehydrate_completion, ignore},
      {T::notify_delete, bind_engine(weak, delete_requested)},
      {T::notify_delete_completion, ignore},
      {T::notify_rename, bind_engine(weak, rename_requested)},
      {T::notify_rename_completion, ignore},
  };
}

}  // namespace rovuvirod::desktop::file_streaming::live
