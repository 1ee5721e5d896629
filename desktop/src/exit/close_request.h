// The close-request protocol: the page in the main window decides whether
// closing it, quitting or restarting for an update may go ahead.
//
// A requester calls begin(). When the page has said that it handles close
// requests, the desktop makes one pending request with a fresh id and sends
// the page "rovuvirod://close-requested"; the page answers with
// close_request_ack and close_decision. The requester waits on a thread of its
// own: 10 seconds for a first answer, without limit once acknowledged.
// Whatever is unclear goes ahead: no handler, an event that cannot be sent,
// silence for 10 seconds, a handler that goes away. A quit or an update that
// comes while a window close is pending joins it and shares its answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "rovuvirod/common/blocking_channel.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop {
struct AppContext;
struct Flags;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::close_request {

inline constexpr std::string_view kEvent = "rovuvirod://close-requested";
inline constexpr std::chrono::milliseconds kDeadline{10000};

enum class CloseReason : uint8_t { Window, Quit, Update };
std::string_view payload_word(CloseReason reason);  // "window", "quit", "update"
std::string_view log_word(CloseReason reason);      // "Window", "Quit", "Update"

enum class CloseDecision : uint8_t { Stay, Proceed };
std::string_view log_word(CloseDecision decision);  // "Stay", "Proceed"

// What travels on a request's answer channel.
enum class CloseAnswer : uint8_t { Stay = 0, Proceed = 1, Acknowledged = 2 };

using AnswerSender = common::ChannelSender<CloseAnswer>;
using AnswerReceiver = common::ChannelReceiver<CloseAnswer>;
using DecisionSender = common::ChannelSender<CloseDecision>;

// A requester that joined a pending window close instead of asking itself.
struct CloseJoiner {
  struct Quit {
    int exit_code;  // of the held-back exit request
  };
  struct Update {
    DecisionSender decision;  // the update restart waits on the other end
  };
  std::variant<Quit, Update> who;
};
std::string describe(const std::optional<CloseJoiner>& joiner);  // "nobody", "Quit(3)", "Update"

struct PendingCloseRequest {
  std::string request_id;
  CloseReason reason;
  AnswerSender answers;
};

// The module's state, behind `mutex`.
struct CloseRequestState {
  std::mutex mutex;
  uint64_t next_id = 0;
  std::optional<std::pair<std::string, CloseJoiner>> joined;
  std::optional<PendingCloseRequest> pending;
  bool handler_ready = false;
};

struct GoAhead {};
struct Busy {};
struct Asked {
  std::string request_id;
  AnswerReceiver answers;
};
using CloseRequestStart = std::variant<GoAhead, Busy, Asked>;

inline constexpr std::string_view kOnlyMain = "only the main window answers close requests";

// The requests of one program, and the page's answers to them.
class CloseRequests {
 public:
  CloseRequests(const AppContext& app, Flags& flags) : app_(app), flags_(flags) {}
  CloseRequests(const CloseRequests&) = delete;
  CloseRequests& operator=(const CloseRequests&) = delete;

  // Asks the page, unless there is no handler (GoAhead) or a request is
  // pending (Busy). Any thread; never blocks beyond the lock and the event send.
  CloseRequestStart begin(CloseReason reason);

  // Waits for the page's decision and finishes the request; the joiner
  // recorded under its id comes with it. Blocks: never on the main thread.
  std::pair<CloseDecision, std::optional<CloseJoiner>> wait_for_decision(CloseReason reason,
                                                                         const std::string& request_id,
                                                                         AnswerReceiver& answers);

  // Body of the thread an asked window close starts: applies the decision to
  // the window and to a joined quit or update.
  void finish_window_close(std::string label, std::string request_id, AnswerReceiver answers);

  // For a quit that found a request pending: shares a pending window close's
  // answer, or is dropped.
  void join_window_close_for_quit(int exit_code);

  // For an update restart that found a request pending: the pending window
  // close's decision, or Stay when it cannot join. Blocks.
  CloseDecision join_window_close_for_update();

  // The main window went away: no handler, the pending request dropped.
  void reset();

  // --- The page's commands (from the main window only) -------------------------
  common::Status close_handler_ready(std::string_view window);
  common::Status close_handler_gone(std::string_view window);
  common::Status close_request_ack(std::string_view window, std::string_view request_id);
  common::Status close_decision(std::string_view window, std::string_view request_id, bool proceed);

  // Whether the page said that it handles close requests.
  bool handler_ready() const;

 private:
  const AppContext& app_;
  Flags& flags_;
  mutable CloseRequestState state_;
};

}  // namespace rovuvirod::desktop::close_request
