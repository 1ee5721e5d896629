// Moving a file's bytes from the stream port into its placeholder: read-ahead
// windows that grow while a program reads front to back, read in batches of
// requests that run at once (the tail in one request), handed over in
// aligned pieces of at most 1 MiB as they arrive, ranges owed after a
// cancel, and the read statistics the read report carries. Transfers of one
// file plan in turn and read at once: programs reading a file in several
// places at a time are not served one request after the other.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <system_error>
#include <thread>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

constexpr uint64_t kAlign = cf::kTransferAlignment;
constexpr uint64_t kMiB = 1u << 20;
// Bytes are handed over in pieces of 1 MiB as they arrive, so a waiting
// reader sees data soon; a request asks for up to kSpan of them, and up to
// kSpansInFlight requests of one file run at once, so the stream port
// streams instead of answering one small request after another.
constexpr uint64_t kPiece = kMiB;
constexpr uint64_t kSpan = 8 * kMiB;
constexpr size_t kSpansInFlight = 4;
constexpr uint64_t kWindowCap = 64 * kMiB;
// The first window of a read that does not go on from the last run: a
// scattered read (a header, a seek while scrubbing) takes what it asks for;
// reads going on double it.
constexpr uint64_t kFirstWindow = kAlign;
constexpr uint64_t kTailSize = 4 * kMiB;
constexpr auto kSlowPiece = std::chrono::seconds(10);
constexpr auto kControllerRetryFirst = std::chrono::milliseconds(100);
constexpr auto kControllerRetryMost = std::chrono::milliseconds(1000);

uint64_t down(uint64_t x) {
  return x & ~(kAlign - 1);
}
uint64_t up(uint64_t x) {
  return x > UINT64_MAX - (kAlign - 1) ? down(x) : down(x + kAlign - 1);
}

std::string range_text(Range r) {
  return fmt::format("{}..{}", r.first, r.second);
}

void take_turn(TransferState& state) {
  std::unique_lock lock(state.mu);
  uint64_t ticket = state.next_ticket++;
  state.cv.wait(lock, [&] { return state.now_serving == ticket; });
}

void end_turn(TransferState& state) {
  {
    std::lock_guard lock(state.mu);
    ++state.now_serving;
  }
  state.cv.notify_all();
}

// x, or the end of the run when x lies inside it.
uint64_t along_run(const TransferState& state, uint64_t x) {
  return state.run_start <= x && x <= state.run_end ? state.run_end : x;
}

cf::HResult write_data(LiveEngine& engine, const TransferRequest& request, uint64_t offset,
                       const std::string& data) {
  cf::OperationInfo op{cf::OperationType::transfer_data, request.connection, request.transfer};
  cf::OperationParameters params = cf::TransferDataParams{
      0, cf::kStatusSuccess,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      static_cast<int64_t>(offset), static_cast<int64_t>(data.size())};
  return engine.platform->execute(op, params);
}

// What a failed read of the item's bytes says about the item.
void note_source_failure(LiveEngine& engine, const Identity& identity, StreamFailure failure) {
  if (failure == StreamFailure::Missing) {
    request_recheck(engine, identity.item_id);
  } else if (failure == StreamFailure::Gone) {
    if (!note_once(engine, identity.item_id, fmt::format("410 at {}", identity.content_version))) return;
    bool stale;
    {
      std::lock_guard lock(engine.index_mu);
      stale = engine.index.mark_stale(identity.item_id);
    }
    if (stale)
      request_refresh(engine, identity.item_id, identity.content_version, "a 410");
    else
      request_recheck(engine, identity.item_id);
  }
}

uint8_t size_class(uint64_t size) {
  if (size < kMiB) return 0;
  if (size < 8 * kMiB) return 1;
  if (size < 64 * kMiB) return 2;
  if (size < 512 * kMiB) return 3;
  if (size < (uint64_t{4} << 30)) return 4;
  return 5;
}

}  // namespace

cf::NtStatus status_of(StreamFailure failure) {
  switch (failure) {
    case StreamFailure::Forbidden:
      return cf::kStatusCloudFileAccessDenied;
    case StreamFailure::Missing:
    case StreamFailure::Unexpected:
      return cf::kStatusCloudFileUnsuccessful;
    case StreamFailure::Gone:
    case StreamFailure::Unavailable:
    case StreamFailure::Transport:
      return cf::kStatusCloudFileNetworkUnavailable;
  }
  return cf::kStatusCloudFileUnsuccessful;
}

std::string source_path(const wire::ByteSource& source) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, wire::TwinSource>)
          return fmt::format("/stream/twin/{}/{}", encode_segment(s.file_id), encode_segment(s.manifest_id));
        else if constexpr (std::is_same_v<T, wire::FlatSource>)
          return fmt::format("/stream/flat/{}/{}", encode_segment(s.item_id), encode_segment(s.version));
        else if constexpr (std::is_same_v<T, wire::DocumentSource>)
          return fmt::format("/stream/document/{}/{}", encode_segment(s.document_id), s.revision);
        else
          return fmt::format("/stream/original/{}/{}/bytes", encode_segment(s.file_id),
                             encode_segment(s.blake3));
      },
      source);
}

// --- Active reads and owed ranges ------------------------------------------------------

uint64_t register_read(LiveEngine& engine, FileId file, Range range) {
  std::lock_guard lock(engine.activity_mu);
  uint64_t id = ++engine.activity.next_read;
  engine.activity.active_reads[id] = ActiveRead{file, range.first, range.second, 0, false};
  return id;
}

bool unregister_read(LiveEngine& engine, uint64_t read_id) {
  std::lock_guard lock(engine.activity_mu);
  auto it = engine.activity.active_reads.find(read_id);
  if (it == engine.activity.active_reads.end()) return true;
  bool cancelled = it->second.cancelled;
  engine.activity.active_reads.erase(it);
  return cancelled;
}

void subtract_range(std::vector<Range>& list, Range range) {
  auto [a, b] = range;
  std::vector<Range> out;
  out.reserve(list.size() + 1);
  for (auto [s, e] : list) {
    if (s < std::min(e, a)) out.emplace_back(s, std::min(e, a));
    if (std::max(s, b) < e) out.emplace_back(std::max(s, b), e);
  }
  list = std::move(out);
}

void owe_range(LiveEngine& engine, FileId file, Range range) {
  ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] owed {} of file {}", range_text(range), file));
  if (range.first >= range.second) return;
  std::lock_guard lock(engine.activity_mu);
  auto& list = engine.activity.owed[file];
  subtract_range(list, range);
  auto at = std::ranges::find_if(list, [&](const Range& r) { return r.first >= range.first; });
  list.insert(at, range);
}

void pay_range(LiveEngine& engine, FileId file, Range range) {
  std::lock_guard lock(engine.activity_mu);
  auto it = engine.activity.owed.find(file);
  if (it == engine.activity.owed.end()) return;
  subtract_range(it->second, range);
  if (it->second.empty()) engine.activity.owed.erase(it);
}

void reset_transfer_history(LiveEngine& engine, FileId file) {
  std::lock_guard lock(engine.activity_mu);
  auto it = engine.activity.open_files.find(file);
  if (it == engine.activity.open_files.end()) return;
  auto& state = *it->second.state;
  std::lock_guard state_lock(state.mu);
  state.run_start = state.run_end = state.window = state.window_end = 0;
  state.tail_done = false;
}

void forget_idle_file(LiveEngine& engine, FileId file) {
  std::lock_guard lock(engine.activity_mu);
  auto it = engine.activity.open_files.find(file);
  if (it != engine.activity.open_files.end() && it->second.opens == 0 && it->second.state.use_count() == 1)
    engine.activity.open_files.erase(it);
}

// --- Reading one piece -------------------------------------------------------------------

common::Expected<std::string, ReadFailure> read_piece(LiveEngine& engine, const wire::ByteSource& source,
                                                      Range range, uint64_t read_id, bool explicit_fetch) {
  auto path = fmt::format("{}?start={}&end={}", source_path(source), range.first, range.second);
  const uint64_t want = range.second - range.first;
  std::string buffer;
  buffer.reserve(want);
  bool longer = false;
  bool cancelled = false;
  auto sink = [&](std::string_view chunk) {
    if (chunk.size() > want - buffer.size()) {
      longer = true;
      return false;
    }
    buffer.append(chunk);
    std::lock_guard lock(engine.activity_mu);
    auto it = engine.activity.active_reads.find(read_id);
    if (it == engine.activity.active_reads.end() || it->second.cancelled) {
      cancelled = true;
      return false;
    }
    it->second.received = buffer.size();
    return true;
  };
  auto read = stream_read(engine, path, explicit_fetch ? ReadKind::hydrate : ReadKind::partial, sink);
  if (!read) return std::unexpected(read.error());
  if (longer) {
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] {}: a longer answer than asked for", path));
    return std::unexpected(ReadFailure{StreamFailure::Transport, ReadOutcome::malformed});
  }
  if (cancelled) return std::unexpected(ReadFailure{StreamFailure::Transport, ReadOutcome::cancelled});
  if (buffer.size() != want) {
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] {}: {} of {} bytes", path, buffer.size(), want));
    return std::unexpected(ReadFailure{StreamFailure::Transport, ReadOutcome::malformed});
  }
  return buffer;
}

// --- The transfer ----------------------------------------------------------------------------

namespace {

// One request of a batch: [start, end) of the file, handed over piece by
// piece as its body arrives.
struct Span {
  Range range;
  uint64_t piece = kPiece;             // handed over in pieces of this (the tail: whole)
  uint64_t landed = 0;                 // the end of what was handed over, from range.first
  std::optional<ReadFailure> failure;  // why it did not land whole
  bool stopped = false;                // cut short because another span failed
  bool slow = false;                   // a piece took kSlowPiece or more
};

// Reads one span, writing each piece as soon as its bytes are in, except
// the last, which waits for the end of the answer: an answer of the wrong
// length hands over nothing of its last piece (nothing at all of a span of
// one piece, as the tail is). Stops early when `stop` is set (another span
// of the batch failed). A cancelled read owes the piece it was filling; a
// failed write owes its piece.
void run_span(LiveEngine& engine, const TransferRequest& request, Span& span, std::atomic<bool>& stop) {
  const auto [start, end] = span.range;
  span.landed = start;
  const uint64_t id = register_read(engine, request.file, span.range);
  std::string path = fmt::format("{}?start={}&end={}", source_path(request.source), start, end);
  std::string piece;
  piece.reserve(std::min(span.piece, end - start));
  uint64_t received = 0;
  bool longer = false, cancelled = false, write_failed = false;
  auto piece_started = std::chrono::steady_clock::now();
  auto hand_over = [&](uint64_t piece_end) {
    if (auto hr = write_data(engine, request, span.landed, piece); cf::failed(hr)) {
      ROVU_LOG_DEBUG(kLog,
                     fmt::format("[file-streaming] write at {}: {}", span.landed, cf::hresult_text(hr)));
      write_failed = true;
      return false;
    }
    pay_range(engine, request.file, {span.landed, piece_end});
    set_recount(engine);
    const auto now = std::chrono::steady_clock::now();
    span.slow = span.slow || now - piece_started >= kSlowPiece;
    piece_started = now;
    span.landed = piece_end;
    piece.clear();
    return true;
  };
  auto sink = [&](std::string_view chunk) {
    if (chunk.size() > end - start - received) {
      longer = true;
      return false;
    }
    received += chunk.size();
    {
      std::lock_guard lock(engine.activity_mu);
      auto it = engine.activity.active_reads.find(id);
      if (it == engine.activity.active_reads.end() || it->second.cancelled) {
        cancelled = true;
        return false;
      }
      it->second.received = received;
    }
    while (!chunk.empty()) {
      const uint64_t piece_end = std::min(span.landed + span.piece, end);
      const size_t take = std::min<size_t>(chunk.size(), piece_end - span.landed - piece.size());
      piece.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (span.landed + piece.size() < piece_end || piece_end == end) break;
      if (!hand_over(piece_end)) return false;
    }
    return !stop.load();
  };
  auto read = stream_read(engine, path, request.explicit_fetch ? ReadKind::hydrate : ReadKind::partial, sink);
  // A controller that is not there (restarting, or not started yet) is
  // waited for within the read's time-out, as a network file system waits
  // for its server: the rest of the span is asked for again.
  const auto waiting_since = std::chrono::steady_clock::now();
  auto pause = kControllerRetryFirst;
  while (!read && read.error() == ReadFailure{StreamFailure::Transport, ReadOutcome::transport} && !longer &&
         !cancelled && !write_failed && !stop.load() && !engine.stopping.load() &&
         std::chrono::steady_clock::now() - waiting_since + pause <
             engine.platform->options().request_timeout) {
    if (pause == kControllerRetryFirst)
      ROVU_LOG_INFO(
          kLog,
          fmt::format("[file-streaming] {}: the controller does not answer; the read waits for it", path));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kControllerRetryMost);
    {
      std::lock_guard lock(engine.activity_mu);
      auto it = engine.activity.active_reads.find(id);
      if (it == engine.activity.active_reads.end() || it->second.cancelled) break;
    }
    piece.clear();
    received = span.landed - start;
    path = fmt::format("{}?start={}&end={}", source_path(request.source), span.landed, end);
    read = stream_read(engine, path, request.explicit_fetch ? ReadKind::hydrate : ReadKind::partial, sink);
  }
  cancelled = unregister_read(engine, id) || cancelled;
  if (read && !longer && !cancelled && !write_failed && span.landed + piece.size() == end &&
      end > span.landed)
    hand_over(end);
  const Range filling{span.landed, std::min(span.landed + span.piece, end)};
  if (write_failed || (cancelled && span.landed < end)) {
    owe_range(engine, request.file, filling);
    span.failure = ReadFailure{StreamFailure::Transport, ReadOutcome::cancelled};
  } else if (!read) {
    span.failure = read.error();
  } else if (longer) {
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] {}: a longer answer than asked for", path));
    span.failure = ReadFailure{StreamFailure::Transport, ReadOutcome::malformed};
  } else if (span.landed < end && !stop.load()) {
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] {}: {} of {} bytes", path, received, end - start));
    span.failure = ReadFailure{StreamFailure::Transport, ReadOutcome::malformed};
  } else if (span.landed < end) {
    span.stopped = true;
  }
}

// The batch's spans at once: the first on this thread, the others on
// threads of their own, all ended before this returns.
void run_batch(LiveEngine& engine, const TransferRequest& request, std::vector<Span>& spans) {
  std::atomic<bool> stop{false};
  auto run = [&](Span& span) {
    run_span(engine, request, span, stop);
    if (span.failure) stop = true;
  };
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < spans.size(); ++i) {
    try {
      helpers.emplace_back([&, i] { run(spans[i]); });
    } catch (const std::system_error&) {
      spans.resize(i);  // no thread for it: the batch ends there
      break;
    }
  }
  run(spans[0]);
  for (auto& t : helpers) t.join();
}

}  // namespace

TransferResult transfer_ranges(LiveEngine& engine, const TransferRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  const uint64_t S = request.size;
  const uint64_t tail = S >= kTailSize ? down(S - kTailSize) : 0;
  const uint64_t req_end = std::min(up(std::min(S, request.required.second)), S);
  const FileId file = request.file;
  std::shared_ptr<TransferState> state_ref;
  {
    std::lock_guard lock(engine.activity_mu);
    state_ref = engine.activity.open_files[file].state;
  }
  TransferState& state = *state_ref;
  uint64_t bytes = 0;

  // The window of this fetch.
  uint64_t pos = 0;
  uint64_t target = 0;
  bool serve = true;
  take_turn(state);
  {
    std::lock_guard lock(state.mu);
    const uint64_t limit = state.tail_done ? tail : S;
    pos = along_run(state, down(request.required.first));
    const uint64_t need = std::min(limit, req_end);
    if (pos >= need) {
      serve = false;
    } else {
      uint64_t grow = kFirstWindow;
      if ((pos == state.run_end || pos == state.window_end) && state.window != 0)
        grow = std::min(2 * state.window, kWindowCap);
      const bool has_optional = request.optional.first < request.optional.second;
      // An explicit hydration asks for what is missing: reading past it would
      // fetch again what is on the disk already.
      const uint64_t cap = has_optional             ? request.optional.second
                           : request.explicit_fetch ? need
                                                    : pos + kMiB;
      target = std::min(limit, std::max(need, std::min(pos + grow, cap)));
      state.window = target - pos;
      state.window_end = target;
    }
  }
  end_turn(state);

  while (serve) {
    take_turn(state);
    std::vector<Span> spans;
    bool wait = false;
    uint64_t landings = 0;
    {
      std::lock_guard lock(state.mu);
      const uint64_t next = along_run(state, pos);
      const uint64_t stop = std::min(state.tail_done ? tail : S, target);
      landings = state.landings;
      if (next < stop && (next < req_end || next == state.run_end)) {
        for (uint64_t at = next; at < stop && spans.size() < kSpansInFlight;) {
          // The tail goes in one request when a window reaches it from
          // before; a scattered read inside it takes its own window.
          Range r = at < tail    ? Range{at, std::min({at + kSpan, stop, tail})}
                    : at == tail ? Range{tail, S}
                                 : Range{at, std::min(at + kSpan, stop)};
          const bool whole_tail = r.first == tail && r.second == S;
          // Up to a piece another transfer of the file is reading now; one
          // that starts there, or the tail, is waited for.
          auto busy = std::ranges::find_if(
              state.reading, [&](const Range& b) { return b.first < r.second && r.first < b.second; });
          if (busy != state.reading.end()) {
            if (busy->first <= r.first || whole_tail) {
              wait = spans.empty();
              break;
            }
            r.second = busy->first;
          }
          Span& span = spans.emplace_back();
          span.range = r;
          if (whole_tail) span.piece = S - tail;
          at = r.second;
          if (r.second == S || busy != state.reading.end()) break;
        }
        for (const Span& span : spans) state.reading.push_back(span.range);
      }
    }
    end_turn(state);
    if (wait) {
      std::unique_lock lock(state.mu);
      state.cv.wait(lock, [&] { return state.landings != landings; });
      continue;
    }
    if (spans.empty()) break;
    run_batch(engine, request, spans);
    const Span* failed = nullptr;
    // A span cut short because another failed may hold the required bytes.
    bool required_short = false;
    {
      std::lock_guard lock(state.mu);
      ++state.landings;
      for (const Span& span : spans) {
        if (auto it = std::ranges::find(state.reading, span.range); it != state.reading.end())
          state.reading.erase(it);
        const Range landed{span.range.first, span.landed};
        if (span.slow) state.window = kMiB / 2;  // a read going on gets 1 MiB next
        if (landed.second > landed.first) {
          if (landed.second == S) {
            state.tail_done = state.tail_done || landed.first <= tail;
            if (landed.first == state.run_end)
              state.run_end = S;
            else if (landed.first != tail)
              state.run_start = landed.first, state.run_end = S;
          } else if (landed.first == state.run_end) {
            state.run_end = landed.second;
          } else {
            state.run_start = landed.first;
            state.run_end = landed.second;
          }
          bytes += landed.second - landed.first;
        }
        if (span.failure && !failed) failed = &span;
        if (span.range.first < req_end && span.landed < std::min(span.range.second, req_end))
          required_short = true;
      }
    }
    state.cv.notify_all();
    if (failed) {
      const ReadFailure f = *failed->failure;
      if (f.outcome == ReadOutcome::cancelled) return {ReadOutcome::cancelled, std::nullopt, bytes};
      note_source_failure(engine, request.identity, f.failure);
      std::optional<cf::NtStatus> status;
      if (required_short) status = status_of(f.failure);
      return {f.outcome, status, bytes};
    }
    pos = spans.back().range.second;
  }

  // Ranges an earlier fetch could not hand over.
  std::vector<Range> owed;
  {
    std::lock_guard lock(engine.activity_mu);
    if (auto it = engine.activity.owed.find(file); it != engine.activity.owed.end()) owed = it->second;
  }
  for (const Range& range : owed) {
    if (range.second > S) {
      ROVU_LOG_DEBUG(
          kLog, fmt::format("[file-streaming] owed {} dropped: past the end at {}", range_text(range), S));
      pay_range(engine, file, range);
    }
  }
  for (const Range& range : owed) {
    if (range.second > S) continue;
    take_turn(state);
    const uint64_t id = register_read(engine, file, range);
    auto data = read_piece(engine, request.source, range, id, request.explicit_fetch);
    const bool cancelled = unregister_read(engine, id);
    if (cancelled || !data) {
      end_turn(state);
      break;
    }
    if (auto hr = write_data(engine, request, range.first, *data); cf::failed(hr)) {
      ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] owed {} not paid: {}", range_text(range),
                                       cf::hresult_text(hr)));
      if (hr != cf::kErrorCloudFileRequestCanceled) pay_range(engine, file, range);
      end_turn(state);
      break;
    }
    pay_range(engine, file, range);
    set_recount(engine);
    end_turn(state);
    bytes += range.second - range.first;
  }

  ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] fetch_data {} landed {} bytes in {} ms",
                                   request.identity.item_id, bytes,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count()));
  return {ReadOutcome::ok, std::nullopt, bytes};
}

// --- Read statistics ---------------------------------------------------------------------------

void record_fetch(bool explicit_fetch, ReadOutcome outcome, std::optional<cf::NtStatus> status,
                  uint64_t bytes, uint64_t file_size, std::chrono::steady_clock::time_point start) {
  uint8_t result_class = 3;
  if (!status)
    result_class = 0;
  else if (*status == cf::kStatusCloudFileNetworkUnavailable)
    result_class = 1;
  else if (*status == cf::kStatusCloudFileAccessDenied)
    result_class = 2;
  auto d = std::chrono::steady_clock::now() - start;
  if (d < decltype(d)::zero()) d = decltype(d)::zero();
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  static constexpr double kBounds[] = {10, 50, 200, 1000, 5000, 15000};
  size_t bucket = 6;
  for (size_t i = 0; i < 6; ++i)
    if (ms <= kBounds[i]) {
      bucket = i;
      break;
    }
  thread_local std::mt19937_64 random{std::random_device{}()};

  auto& stats = read_stats();
  std::lock_guard lock(stats.mu);
  auto it = std::ranges::find_if(stats.aggregates, [&](const FetchAggregate& a) {
    return a.explicit_fetch == explicit_fetch && a.outcome == outcome && a.result_class == result_class;
  });
  if (it != stats.aggregates.end()) {
    ++it->count;
    it->bytes += bytes;
    it->total += d;
    it->longest = std::max<std::chrono::nanoseconds>(it->longest, d);
    ++it->bins[bucket];
  } else if (stats.aggregates.size() < kMaxAggregates) {
    FetchAggregate a{explicit_fetch, outcome, result_class, 1, bytes, d, d, {}};
    a.bins[bucket] = 1;
    stats.aggregates.push_back(a);
  } else {
    ++stats.overflow;
  }
  const uint64_t n = ++stats.fetches_seen;
  FetchSample sample{d, explicit_fetch, size_class(file_size), outcome};
  if (stats.samples.size() < kMaxSamples) {
    stats.samples.push_back(sample);
  } else {
    const uint64_t r = std::uniform_int_distribution<uint64_t>(0, n - 1)(random);
    if (r < kMaxSamples) stats.samples[r] = sample;
  }
}

}  // namespace rovuvirod::desktop::file_streaming::live
