/*
 * Puts the question of a close, quit or update restart to the page and brings the answer back to
 * the thread that waits for it. begin() keeps the sending end of a channel in the shared state and
 * gives the receiving end to the requester, who passes it to wait_for_decision(). The page's
 * commands find the request by its id and send on that channel. A joiner is stored under the same
 * id and comes out when the wait finishes. The mutex covers only changes to the shared state;
 * event sends, logging and waits happen outside it.
 */
#include "exit/close_request.h"

#include <fmt/format.h>

#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::close_request {
namespace {

using common::ErrorKind;
using common::fail;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::close_request";
constexpr std::string_view kMain = "main";

// Under the lock: drops the request with this id (its channel closes) and
// hands out the joiner recorded under it.
std::optional<CloseJoiner> take_finished(CloseRequestState& s, const std::string& request_id) {
  // Both ids are compared because the request may already be gone or replaced. Say
  // close_decision() answered "4" and begin() made "5" before the waiter of "4" woke: "5" stays
  // untouched, and the joiner stored under "4" is still found.
  if (s.pending && s.pending->request_id == request_id) s.pending.reset();
  if (s.joined && s.joined->first == request_id) {
    std::optional<CloseJoiner> joiner = std::move(s.joined->second);
    s.joined.reset();
    return joiner;
  }
  return std::nullopt;
}

// Under the lock: records the joiner when a window close is pending and has
// none yet; otherwise hands it back.
std::optional<CloseJoiner> join_window_close(CloseRequestState& s, CloseJoiner joiner) {
  // There is room for one joiner. A second one, or one that finds a pending quit or update, gets
  // its own value back unchanged, so the caller can tell that it did not join.
  if (s.pending && s.pending->reason == CloseReason::Window && !s.joined) {
    s.joined.emplace(s.pending->request_id, std::move(joiner));
    return std::nullopt;
  }
  return joiner;
}

// The page's commands run this before they take the lock, so another window's call changes
// nothing.
common::Status from_main(std::string_view window) {
  if (window != kMain) return fail(ErrorKind::permission_denied, std::string(kOnlyMain));
  return {};
}

}  // namespace

std::string_view payload_word(CloseReason reason) {
  switch (reason) {
    case CloseReason::Window:
      return "window";
    case CloseReason::Quit:
      return "quit";
    case CloseReason::Update:
      return "update";
  }
  return "window";
}

std::string_view log_word(CloseReason reason) {
  switch (reason) {
    case CloseReason::Window:
      return "Window";
    case CloseReason::Quit:
      return "Quit";
    case CloseReason::Update:
      return "Update";
  }
  return "Window";
}

std::string_view log_word(CloseDecision decision) {
  return decision == CloseDecision::Proceed ? "Proceed" : "Stay";
}

std::string describe(const std::optional<CloseJoiner>& joiner) {
  if (!joiner) return "nobody";
  if (auto* quit = std::get_if<CloseJoiner::Quit>(&joiner->who))
    return fmt::format("Quit({})", quit->exit_code);
  return "Update";
}

CloseRequestStart CloseRequests::begin(CloseReason reason) {
  CloseRequestState& s = state_;
  std::string id;
  AnswerReceiver answers;
  {
    std::lock_guard lock(s.mutex);
    // Without a handler nobody would answer, so this request is never stored and the caller goes
    // ahead at once.
    if (!s.handler_ready) return GoAhead{};
    if (s.pending) return Busy{};
    // Ids count up from "1" under the lock and are not reused, so a late answer to an ended
    // request cannot match a newer one.
    id = std::to_string(++s.next_id);
    auto [sender, receiver] = common::make_channel<CloseAnswer>();
    s.pending = PendingCloseRequest{id, reason, std::move(sender)};
    answers = std::move(receiver);
  }
  // The first request of a program, if a window close, sends
  // {"requestId":"1","reason":"window","deadlineMs":10000}.
  std::string payload;
  common::JsonWriter(payload)
      .begin_object()
      .key("requestId")
      .string(id)
      .key("reason")
      .string(payload_word(reason))
      .key("deadlineMs")
      .u64(uint64_t(kDeadline.count()))
      .end_object();
  if (auto sent = app_.shell.emit_to(kMain, kEvent, payload); !sent) {
    ROVU_LOG_WARN(kTarget, fmt::format("[close] {} request {} not emitted: {}; going ahead", log_word(reason),
                                       id, sent.error().message));
    // The request must be taken out again, or every later begin() would return Busy. A joiner that
    // slipped in meanwhile is destroyed after the lock is released; an update waiting on it then
    // sees its channel close and gets Stay.
    std::optional<CloseJoiner> dropped;
    {
      std::lock_guard lock(s.mutex);
      dropped = take_finished(s, id);
    }
    return GoAhead{};
  }
  ROVU_LOG_INFO(kTarget, fmt::format("[close] {} request {} asked the page", log_word(reason), id));
  if (reason != CloseReason::Window && app_.shell.has_window(kMain)) {
    // So the user sees the page's question.
    (void)app_.shell.set_minimized(kMain, false);
    (void)app_.shell.focus_window(kMain);
  }
  return Asked{std::move(id), std::move(answers)};
}

std::pair<CloseDecision, std::optional<CloseJoiner>> CloseRequests::wait_for_decision(
    CloseReason reason, const std::string& request_id, AnswerReceiver& answers) {
  // The time runs from this call, not from begin(), so the requester should start waiting
  // promptly.
  const SteadyTime deadline = app_.clock.steady_now() + kDeadline;
  CloseDecision decision = CloseDecision::Proceed;
  CloseAnswer answer{};
  std::optional<SteadyTime> until = deadline;
  // Silence until the deadline, a closed channel and a stopping application
  // all go ahead; once acknowledged, only a decision or a close ends the wait.
  while (answers.receive(app_.clock, until, answer, app_.stopping()) == AnswerReceiver::Received::item) {
    if (answer == CloseAnswer::Acknowledged) {
      // An empty limit means no deadline: a page that acknowledges after 9 seconds may then leave
      // its question open for as long as the user needs.
      until.reset();
      continue;
    }
    decision = answer == CloseAnswer::Stay ? CloseDecision::Stay : CloseDecision::Proceed;
    break;
  }
  std::optional<CloseJoiner> joiner;
  {
    // After a timeout the request is still stored. Removing it here lets the next begin() ask
    // again and makes a late answer find nothing.
    std::lock_guard lock(state_.mutex);
    joiner = take_finished(state_, request_id);
  }
  ROVU_LOG_INFO(kTarget, fmt::format("[close] {} request {}: {}, joined by {}", log_word(reason), request_id,
                                     log_word(decision), describe(joiner)));
  return {decision, std::move(joiner)};
}

void CloseRequests::finish_window_close(std::string label, std::string request_id, AnswerReceiver answers) {
  auto [decision, joiner] = wait_for_decision(CloseReason::Window, request_id, answers);
  if (joiner) {
    if (auto* update = std::get_if<CloseJoiner::Update>(&joiner->who)) {
      // The update's own thread acts on the decision, so the window is not closed from here,
      // whether the answer is Stay or Proceed.
      update->decision.send(decision);
    } else if (decision == CloseDecision::Proceed) {
      // The quit takes the window with it.
      flags_.exit_approved = true;
      // The approval is set first because the exit request comes back through the exit path, which
      // would otherwise ask the page a second time.
      app_.shell.request_exit(std::get<CloseJoiner::Quit>(joiner->who).exit_code);
    }
    return;
  }
  if (decision == CloseDecision::Stay) return;
  flags_.window_close_approved = true;
  if (auto closed = app_.shell.close_window(label); !closed) {
    // The approval was meant for this close only; left set, it would outlive the attempt that
    // failed.
    flags_.window_close_approved = false;
    ROVU_LOG_WARN(kTarget,
                  fmt::format("[close] window close after the page's answer: {}", closed.error().message));
  }
}

// Does not wait: the exit code is stored, and finish_window_close() requests the exit again with
// it if the page says Proceed.
void CloseRequests::join_window_close_for_quit(int exit_code) {
  std::optional<CloseJoiner> back;
  {
    std::lock_guard lock(state_.mutex);
    back = join_window_close(state_, CloseJoiner{CloseJoiner::Quit{exit_code}});
  }
  if (!back) ROVU_LOG_INFO(kTarget, "[close] quit joined the pending window close");
}

CloseDecision CloseRequests::join_window_close_for_update() {
  auto [sender, receiver] = common::make_channel<CloseDecision>();
  std::optional<CloseJoiner> back;
  {
    std::lock_guard lock(state_.mutex);
    back = join_window_close(state_, CloseJoiner{CloseJoiner::Update{std::move(sender)}});
  }
  if (back) return CloseDecision::Stay;
  ROVU_LOG_INFO(kTarget,
                fmt::format("[close] {} joined the pending window close", log_word(CloseReason::Update)));
  CloseDecision decision{};
  // No deadline is needed here, since the thread of the window close keeps its own. Unlike in
  // wait_for_decision(), a closed channel or a stopping application counts as Stay.
  if (receiver.receive(app_.clock, std::nullopt, decision, app_.stopping()) ==
      common::ChannelReceiver<CloseDecision>::Received::item)
    return decision;
  return CloseDecision::Stay;
}

void CloseRequests::reset() {
  {
    std::lock_guard lock(state_.mutex);
    state_.handler_ready = false;
    // Dropping the sender wakes the waiting thread, which takes the closed channel as Proceed. A
    // stored joiner is left alone, because that thread still collects it by id.
    state_.pending.reset();
  }
  flags_.window_close_approved = false;
}

common::Status CloseRequests::close_handler_ready(std::string_view window) {
  ROVU_TRY(from_main(window));
  std::lock_guard lock(state_.mutex);
  state_.handler_ready = true;
  return {};
}

common::Status CloseRequests::close_handler_gone(std::string_view window) {
  ROVU_TRY(from_main(window));
  std::lock_guard lock(state_.mutex);
  state_.handler_ready = false;
  // A requester still waiting goes ahead, even after an acknowledgement had lifted its deadline.
  state_.pending.reset();
  return {};
}

bool CloseRequests::handler_ready() const {
  std::lock_guard lock(state_.mutex);
  return state_.handler_ready;
}

common::Status CloseRequests::close_request_ack(std::string_view window, std::string_view request_id) {
  ROVU_TRY(from_main(window));
  bool delivered = false;
  {
    std::lock_guard lock(state_.mutex);
    auto& pending = state_.pending;
    // The request stays pending after an acknowledgement, so the decision can still follow under
    // the same id.
    if (pending && pending->request_id == request_id)
      delivered = pending->answers.send(CloseAnswer::Acknowledged);
  }
  if (!delivered)
    ROVU_LOG_INFO(kTarget, fmt::format("[close] acknowledgement of request {} came after it ended; ignored",
                                       request_id));
  return {};
}

common::Status CloseRequests::close_decision(std::string_view window, std::string_view request_id,
                                             bool proceed) {
  ROVU_TRY(from_main(window));
  bool pending_here = false;
  {
    std::lock_guard lock(state_.mutex);
    auto& pending = state_.pending;
    if (pending && pending->request_id == request_id) {
      pending_here = true;
      (void)pending->answers.send(proceed ? CloseAnswer::Proceed : CloseAnswer::Stay);
      // The answer has to be sent before this reset: the reset closes the channel, and a waiter
      // that found it closed without an answer would turn a Stay into Proceed. A second decision
      // for the same id then counts as late.
      pending.reset();
    }
  }
  if (!pending_here)
    ROVU_LOG_INFO(kTarget,
                  fmt::format("[close] answer to request {} came after it ended; ignored", request_id));
  return {};
}

}  // namespace rovuvirod::desktop::close_request
