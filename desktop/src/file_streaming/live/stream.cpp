// The classification every stream-port answer goes through, and the refused
// state a 403 puts the engine in.
#include <fmt/format.h>

#include <algorithm>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

// Puts status codes and stream failures into one vocabulary of ReadFailure and ReadOutcome, and
// marks the engine as refused once a read comes back Forbidden. A raw status goes through
// classify_answer, while outcome_of serves callers that hold only a StreamFailure, as
// StreamPort::read does. stream_fetch and stream_read wrap the engine's port and hand its result
// back unchanged, with enter_refused as their side effect. Calling the port directly skips that
// step.
bool printable_header(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= 32 && c <= 126) || c == '\t'; });
}

// Accepts 1 to 64 lowercase letters or underscores, so "object_pending" passes while an HTML page,
// a JSON body or a word with a trailing newline is logged as "none".
bool reason_word(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

std::atomic<uint64_t>& transport_failure_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

ReadFailure classify_answer(std::string_view path, int status, const std::optional<std::string>& retry_after,
                            std::string_view body) {
  std::string retry = "none";
  // The header comes from outside the process; one with a line break or another control byte stays
  // "none" and cannot split the log line.
  if (retry_after && printable_header(*retry_after)) retry = *retry_after;
  std::string_view reason = reason_word(body) ? body : std::string_view("none");
  ROVU_LOG_INFO(
      kLog, fmt::format("[file-streaming] {} → {} reason={} retry-after={}", path, status, reason, retry));
  switch (status) {
    case 403:
      return {StreamFailure::Forbidden, ReadOutcome::forbidden};
    case 404:
      return {StreamFailure::Missing, ReadOutcome::not_found};
    case 410:
      return {StreamFailure::Gone, ReadOutcome::gone};
    case 503:
      // Both 503 cases share the failure Unavailable, so code that looks only at the failure
      // treats them alike; the outcome alone tells a pending object apart.
      return {StreamFailure::Unavailable,
              reason == "object_pending" ? ReadOutcome::object_pending : ReadOutcome::unavailable};
    default:
      return {StreamFailure::Unexpected, ReadOutcome::unexpected_status};
  }
}

// The way back from a failure is coarser than classify_answer: Unavailable gives unavailable here,
// even if the answer said object_pending.
ReadOutcome outcome_of(StreamFailure failure) {
  switch (failure) {
    case StreamFailure::Forbidden:
      return ReadOutcome::forbidden;
    case StreamFailure::Missing:
      return ReadOutcome::not_found;
    case StreamFailure::Gone:
      return ReadOutcome::gone;
    case StreamFailure::Unavailable:
      return ReadOutcome::unavailable;
    case StreamFailure::Transport:
      return ReadOutcome::transport;
    case StreamFailure::Unexpected:
      return ReadOutcome::unexpected_status;
  }
  return ReadOutcome::transport;
}

common::Expected<void, ReadFailure> StreamPort::read(const std::string& path, ReadKind,
                                                     const ChunkSink& sink) {
  // Fetches the whole body before the sink sees a byte, then cuts it into views of at most
  // kBodyChunk. The views point into body, so a sink must copy what it keeps. An empty body never
  // calls the sink.
  auto body = fetch(path);
  if (!body) return std::unexpected(ReadFailure{body.error(), outcome_of(body.error())});
  std::string_view rest = *body;
  while (!rest.empty()) {
    auto piece = rest.substr(0, kBodyChunk);
    rest.remove_prefix(piece.size());
    // A sink that returns false ends the read, yet the result is still success; the caller has to
    // remember why it stopped.
    if (!sink(piece)) break;
  }
  return {};
}

void enter_refused(LiveEngine& engine) {
  auto& stats = read_stats();
  bool was_set;
  {
    std::lock_guard lock(stats.mu);
    // exchange lets only the first of several refused reads queue a latch and log. Flag and latch
    // change under one hold of stats.mu, so a holder of that lock never sees the flag newly set
    // here without its latch.
    was_set = engine.reads_refused.exchange(true);
    if (!was_set)
      stats.pending_latches.push_back(
          {std::chrono::steady_clock::now(), engine.latch_key, ReadOutcome::forbidden});
  }
  if (!was_set)
    ROVU_LOG_WARN(kLog,
                  "[file-streaming] the controller refused this viewer; reads refuse until it answers again");
}

common::Expected<std::string, StreamFailure> stream_fetch(LiveEngine& engine, const std::string& path) {
  auto body = engine.stream->fetch(path);
  if (!body && body.error() == StreamFailure::Forbidden) enter_refused(engine);
  return body;
}

common::Expected<void, ReadFailure> stream_read(LiveEngine& engine, const std::string& path, ReadKind kind,
                                                const ChunkSink& sink) {
  auto r = engine.stream->read(path, kind, sink);
  if (!r && r.error().failure == StreamFailure::Forbidden) enter_refused(engine);
  return r;
}

}  // namespace rovuvirod::desktop::file_streaming::live
