/*
 * Answers the page's file streaming commands by name, with JSON text or an error. Each command
 * parses its arguments first, then asks the share handle for the running service and its roots,
 * either of which may be absent, and has its own answer for that case. The on/off setting lives in
 * the preference file and is read again whenever it is needed. Helpers that open or reveal
 * something return a message, where an empty one means success.
 */
#include "file_streaming/commands.h"

#include <fmt/format.h>

#include "command_args.h"
#include "file_streaming/program.h"
#include "file_streaming/records/bookkeeping.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::file_streaming {

namespace {

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::file_streaming";
using Answer = common::Result<std::string>;
using platform::shell::InvokeCall;

Answer json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

// A failed task's text becomes the command's error.
template <class F>
Answer guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return common::fail(common::ErrorKind::internal, e.what());
  }
}

// Turns a helper's message into an answer: an empty one means success and gives JSON null, any
// other text becomes an unavailable error.
Answer message_answer(const std::string& message) {
  if (message.empty()) return std::string("null");
  return common::fail(common::ErrorKind::unavailable, message);
}

}  // namespace

std::string unserved_key_message(std::string_view key) {
  std::string out = "no served location has key \"";
  for (unsigned char c : key) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

FileStreamingStatus share_status(ShareHandle& share, bool enabled) {
  auto [service, roots] = share.get();
  if (service) {
    // The notice below is taken only when the status has no error of its own. Otherwise it would
    // overwrite that error, as both use the same field.
    auto status = service->published_status(enabled, service->engine_status());
    // What the share kept for the user (both versions of a file) is told
    // once, where the page shows the share's state.
    if (!status.error && roots)
      if (auto notice = live::take_notice(*roots)) status.error = std::move(*notice);
    return status;
  }
  // Without a service there is no engine state to report, so beyond these two fields the status
  // keeps its defaults.
  FileStreamingStatus status;
  status.enabled = enabled;
  status.finder_enabled = true;
  return status;
}

// Returns an empty text on success, as message_answer expects. A share that serves nothing at the
// moment gives the same message as an unknown key.
std::string open_location_root(ShareHandle& share, std::string_view key) {
  auto [service, roots] = share.get();
  auto serve = service ? service->current_serve() : std::nullopt;
  if (!serve) return unserved_key_message(key);
  auto location = std::ranges::find_if(serve->locations, [&](const Location& l) { return l.key == key; });
  if (location == serve->locations.end()) return unserved_key_message(key);
  return live::open_root_folder(*roots, root_name_of(serve->profile_key, location->key), share.opener);
}

bool ShareCommands::enabled_now() const {
  const Preference preference = read_preference(config_);
  // Once a preference could be read it decides alone, and anything but on counts as off. The
  // session matters only when it is unread; without a session source, a default status stands in.
  if (preference != Preference::unread) return preference == Preference::on;
  return effective_enabled(preference, session_ ? session_() : SessionStatus{});
}

std::optional<Answer> ShareCommands::run(const InvokeCall& call) {
  const std::string_view name = call.command;
  if (name == "file_streaming_get_enabled") {
    // Parsed only for its error: a payload that the parser refuses fails the command even though
    // no argument is used.
    ROVU_TRY(commands::Arguments::parse(call.command, call.payload));
    return std::string(enabled_now() ? "true" : "false");
  }
  if (name == "file_streaming_set_enabled") {
    const auto args = ROVU_TRY(commands::Arguments::parse(call.command, call.payload));
    // A failed write below is logged and does not fail the command; the page learns the outcome
    // from the status it gets back.
    const bool enabled = ROVU_TRY(args.boolean("enabled"));
    // The pass reads what is on disk.
    if (!store_preference(config_, enabled))
      ROVU_LOG_WARN(kTarget, fmt::format("[file-streaming] File Streaming stays as it was: {} could not be "
                                         "written",
                                         (config_ / kPreferenceFile).string()));
    return guarded([&]() -> Answer {
      auto [service, roots] = share_->get();
      // A running service applies the setting in a pass before the answer is made, so the page
      // sees the state after the change.
      if (service) return status_json(service->run_pass());
      wake_registration();
      // The setting is read again instead of using `enabled`, so after a failed write the answer
      // shows the value still in force, not the one asked for.
      return status_json(share_status(*share_, enabled_now()));
    });
  }
  if (name == "file_streaming_status") {
    ROVU_TRY(commands::Arguments::parse(call.command, call.payload));
    const bool enabled = enabled_now();
    return guarded([&]() -> Answer { return status_json(share_status(*share_, enabled)); });
  }
  if (name == "file_streaming_reveal") {
    const auto args = ROVU_TRY(commands::Arguments::parse(call.command, call.payload));
    std::string id = ROVU_TRY(args.text("fileId"));
    return guarded([&]() -> Answer {
      auto [service, roots] = share_->get();
      if (!roots) return message_answer(std::string(live::kShareNotRunning));
      return message_answer(live::reveal_item(*roots, std::move(id), share_->opener));
    });
  }
  if (name == "file_streaming_open_root") {
    const auto args = ROVU_TRY(commands::Arguments::parse(call.command, call.payload));
    const std::string key = ROVU_TRY(args.text("key"));
    return guarded([&]() -> Answer { return message_answer(open_location_root(*share_, key)); });
  }
  if (name == "file_streaming_evict_downloads") {
    ROVU_TRY(commands::Arguments::parse(call.command, call.payload));
    // Starts as failed, so that missing roots and an exception both give that answer. Once the
    // arguments are parsed, this command reports failure as an outcome word, not as an error.
    auto outcome = live::EvictOutcome::failed;
    try {
      auto [service, roots] = share_->get();
      if (roots) outcome = live::evict_downloads(*roots);
    } catch (const std::exception& e) {
      ROVU_LOG_DEBUG(kTarget, fmt::format("[file-streaming] the eviction task did not finish: {}", e.what()));
    }
    return json_text(live::to_text(outcome));
  }
  if (name == "editor_holds_share_item") {
    const auto args = ROVU_TRY(commands::Arguments::parse(call.command, call.payload));
    ROVU_TRY(args.text("itemId"));
    return json_text("unknown");
  }
  // Nullopt means the name is none of these commands; a command that failed returns an error
  // inside the optional instead.
  return std::nullopt;
}

common::Result<ShareOpenResult> ShareCommands::open_item(std::string_view item, std::string_view open_with) {
  auto [service, roots] = share_->get();
  // A share that is not running is reported as not_listed with no path, not as an error.
  if (!roots) return ShareOpenResult{std::string(live::to_text(live::OpenOutcome::not_listed)), std::nullopt};
  // Only the exact text "finder" sets this argument; every other value of open_with is treated
  // alike.
  auto [outcome, path] = live::open_item(*roots, item, open_with == "finder", share_->opener);
  return ShareOpenResult{std::string(live::to_text(outcome)),
                         path ? std::optional<std::string>(path->string()) : std::nullopt};
}

}  // namespace rovuvirod::desktop::file_streaming
