/*
 * Sends the read reports still queued when the program quits, under one deadline that covers both
 * the wait for the reporter's lock and all posts. Once the lock is obtained it is held to the end,
 * batches are posted one by one until one is not delivered, and the log gets one line with the
 * outcomes. Without a reporter both loops are skipped and the line says there was nothing to send.
 */
#include "rovuvirod/desktop/file_streaming.h"

#include <fmt/format.h>

#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming {
namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::file_streaming";

int64_t whole_ms(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

std::string_view outcome_word(ReportOutcome outcome) {
  switch (outcome) {
    case ReportOutcome::Delivered:
      return "Delivered";
    case ReportOutcome::Retry:
      return "Retry";
    case ReportOutcome::Rejected:
      return "Rejected";
  }
  return "Rejected";
}

void quit_flush(common::Clock& clock, ReadReporter* reporter) {
  const SteadyTime start = clock.steady_now();
  const SteadyTime deadline = start + kQuitFlushBound;
  std::unique_lock<std::mutex> held;
  if (reporter) {
    // std::mutex has no wait with a time limit, and a plain lock could block past the deadline
    // behind a post in flight, so the lock is polled.
    held = std::unique_lock(reporter->lock(), std::try_to_lock);
    while (!held.owns_lock()) {
      if (clock.steady_now() >= deadline) {
        ROVU_LOG_INFO(kTarget,
                      fmt::format("[file-streaming] quit flush: nothing sent, a post in flight held the "
                                  "reporter for {} ms, at the bound",
                                  whole_ms(start, clock.steady_now())));
        return;
      }
      clock.sleep_for(kQuitFlushRetry);
      held.try_lock();
    }
  }
  std::vector<ReportOutcome> outcomes;
  while (reporter) {
    const SteadyTime now = clock.steady_now();
    if (now >= deadline) break;
    std::optional<ReadReportBatch> batch = reporter->next_batch(now);
    if (!batch) break;
    // Each post gets only the time that is left: with a 5 second bound and 3 seconds used, it may
    // take 2000 ms.
    const ReportOutcome outcome =
        reporter->post(*batch, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    // The batch goes back to the reporter before the loop can end, so an undelivered one is not
    // lost here.
    reporter->take_outcome(std::move(*batch), outcome);
    outcomes.push_back(outcome);
    // Retry and Rejected both end the flush, even with time left and batches queued.
    if (outcome != ReportOutcome::Delivered) break;
  }
  std::string summary;
  for (ReportOutcome o : outcomes) summary += (summary.empty() ? "" : ", ") + std::string(outcome_word(o));
  if (summary.empty()) summary = "nothing to send";
  const SteadyTime end = clock.steady_now();
  if (end >= deadline) summary += ", at the bound";
  ROVU_LOG_INFO(kTarget,
                fmt::format("[file-streaming] quit flush: {} in {} ms", summary, whole_ms(start, end)));
}

}  // namespace rovuvirod::desktop::file_streaming
