// The keychain: small secret values addressed by service and account, one
// protected file per item under <local app data>/com.rovuvirod.RovuvirodDesktop/keychain/<service>/<account>
// (both names escaped), written through a temporary sibling and a rename, and
// every operation of every process of the user serialised by an exclusive
// lock on one lock file.
//
// Answers are the connector's JSON texts; failures carry Windows error codes
// (the controller's contract), mapped from errno where the failure is the
// operating system's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/platform/protect.h"

namespace rovuvirod::connector {

// The escaped form of one path component: a-z, 0-9 and "._@+-" stay, every
// other byte becomes %XX (upper-case hex); a full stop first or last, and the
// first byte of a reserved device name, are escaped too. Empty for an empty name.
std::string keychain_escape_name(std::string_view name);

// A Windows error code and its message text (empty: the caller's fallback).
struct KeychainError {
  int32_t code;
  std::string message;
};

// The Windows error code for an errno value.
int32_t windows_error_from_errno(int err);

class Keychain {
 public:
  // `app_folder` is <local app data>/com.rovuvirod.RovuvirodDesktop; null
  // when it cannot be found (every operation then fails with code 3).
  Keychain(std::optional<std::filesystem::path> app_folder, common::Result<platform::protect::Scope> scope)
      : app_folder_(std::move(app_folder)), scope_(std::move(scope)) {}

  // The keychain of the current user; its answers are the exports'.
  static Keychain current();

  char* copy(const char* service, const char* account) const;
  char* store(const char* service, const char* account, const char* value) const;
  char* replace(const char* service, const char* account, const char* value) const;
  char* remove(const char* service, const char* account) const;

 private:
  std::optional<std::filesystem::path> app_folder_;
  common::Result<platform::protect::Scope> scope_;
};

}  // namespace rovuvirod::connector
