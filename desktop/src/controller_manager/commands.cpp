#include "controller_manager/commands.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "controller_manager/profiles.h"
#include "preferences.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/controller_manager.h"
#include "rovuvirod/desktop/program_state.h"
#include "rovuvirod/desktop/session.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::controller_manager {
namespace {

using common::ErrorKind;
using common::fail;

constexpr std::string_view kTarget = "rovuvirod_desktop_lib::controller_manager";
constexpr std::string_view kTokenTarget = "rovuvirod_desktop_lib::cloud_token";

}  // namespace

std::string ControllerProfiles::current_key() const {
  return profile_name(session_ ? session_->status() : SessionStatus{},
                      session_ ? session_->profiles() : SessionProfiles{});
}

std::optional<std::string> ControllerProfiles::legacy_owner() const {
  return session_ ? session_->profiles().legacy_owner : std::nullopt;
}

std::string ControllerProfiles::background_indexing_status() {
  std::string_view word = "unknown";
  try {
    if (!preferences::read_switch(app_.folders.config, kStayAvailablePreference).value_or(false)) {
      word = "unsupported";
    } else {
      const LoginRunEntry entry = login_entry_ ? login_entry_->read_run_entry() : LoginRunEntry{};
      word = entry.command && entry.approved ? "enabled" : "disabledAtLogin";
    }
  } catch (const std::exception&) {
    word = "unknown";  // the work itself failed
  }
  return nlohmann::json{{"status", word}}.dump();
}

std::string ControllerProfiles::cloud_token_wake() {
  if (!sign_in_) return "null";
  auto [sender, receiver] = common::make_channel<CloudTokenPush>();
  auto done = std::make_shared<common::ChannelSender<CloudTokenPush>>(std::move(sender));
  app_.spawn([sign_in = sign_in_, done] { done->send(sign_in->push_cloud_token()); });
  done.reset();
  using Received = common::ChannelReceiver<CloudTokenPush>::Received;
  CloudTokenPush push;
  const auto got =
      receiver.receive(app_.clock, app_.clock.steady_now() + kTokenWakeWait, push, app_.stopping());
  if (got == Received::timed_out)
    ROVU_LOG_WARN(kTokenTarget, "[cloud_token] wake push still running after 15 s");
  else if (got == Received::closed)
    ROVU_LOG_WARN(kTokenTarget, "[cloud_token] wake push: the push ended without an outcome");
  else if (got == Received::item && push.outcome == CloudTokenPush::Outcome::failed)
    ROVU_LOG_WARN(kTokenTarget, fmt::format("[cloud_token] wake push: {}", push.error));
  return "null";
}

common::Result<std::string> ControllerProfiles::previous_library_get() {
  const std::filesystem::path& root = app_.folders.app_data;
  const std::string key = current_key();
  if (!can_offer_adoption(root, key, legacy_owner())) return std::string("null");
  return nlohmann::json{{"sizeBytes", parked_library_size(root)}}.dump();
}

common::Result<std::string> ControllerProfiles::previous_library_adopt() {
  auto managed = host_.managed();
  if (!managed || !managed->manager) return fail(ErrorKind::unavailable, "the controller is not running");
  std::lock_guard lock(managed->mutex);
  const std::filesystem::path& root = app_.folders.app_data;
  const std::string key = current_key();
  const auto owner = legacy_owner();
  managed->manager->retire("profile-switch");
  common::Status adopted;
  if (!can_offer_adoption(root, key, owner)) {
    adopted = fail(ErrorKind::not_found, "there is no parked library for this account to adopt");
  } else {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(app_.clock.now().time_since_epoch()).count();
    adopted = adopt_parked_library(root, key, now < 0 ? 0 : static_cast<uint64_t>(now));
  }
  const common::Status restarted = managed->manager->restart_sequence();
  if (!adopted) return std::unexpected(adopted.error());
  if (!restarted) return std::unexpected(restarted.error());
  return std::string("null");
}

common::Result<std::string> ControllerProfiles::previous_library_decline() {
  const std::filesystem::path& root = app_.folders.app_data;
  const std::string key = current_key();
  // Only a signed-in account's profile key names a library to decline.
  const bool qualifies = key != "signedout" && !key.empty() && key.size() <= 32 &&
                         std::all_of(key.begin(), key.end(),
                                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
  if (!qualifies) return common::fail(common::ErrorKind::unavailable, "no account is signed in to decline");
  std::vector<std::string> keys = read_declined_adoptions(root);
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::string("null");
  keys.push_back(key);
  ROVU_TRY(write_declined_adoptions(root, keys));
  return std::string("null");
}

void ControllerProfiles::run_profile_switch() {
  auto parker = state_.profile_switch_thread.get();
  if (!parker) return;
  const std::stop_token stop = app_.stopping();
  while (!stop.stop_requested()) {
    if (!(*parker)->park_for(app_.clock, std::chrono::hours(24), stop) || stop.stop_requested()) continue;
    const std::string wanted = current_key();
    auto managed = host_.managed();
    if (managed && managed->manager && managed->manager->current_profile() == wanted) continue;
    for (int attempt = 1; attempt <= 3 && !stop.stop_requested(); ++attempt) {
      if (!managed || !managed->manager) {
        ROVU_LOG_ERROR(kTarget, "[controller] profile switch: ControllerManager state missing");
        break;
      }
      common::Status restarted;
      {
        std::lock_guard lock(managed->mutex);
        managed->manager->retire("profile-switch");
        restarted = managed->manager->restart_sequence();
      }
      if (restarted) break;
      ROVU_LOG_ERROR(kTarget, fmt::format("[controller] profile switch attempt {} failed: {}", attempt,
                                          restarted.error().message));
      app_.clock.sleep_for(std::chrono::seconds(1), stop);
    }
  }
}

}  // namespace rovuvirod::desktop::controller_manager
