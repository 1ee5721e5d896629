// The credential store: small items addressed by name, each one file that
// only the user who wrote it on this machine can open (platform/protect),
// written atomically. Layout: <store folder>/<encoded application
// identifier>/<encoded item name>, the names escaped so that reserved device
// names, case and edge dots never collide on any file system.
//
// No operation logs. Items are read and written whole and never cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/protect.h"

namespace rovuvirod::desktop::auth {

// "Main#Key" -> "%4Dain%23%4Bey"; "a credential name is empty" for "".
common::Result<std::string> encode_name_component(std::string_view name);

class CredentialStore {
 public:
  // `store_dir`: the "keychain" folder below the application data folder.
  CredentialStore(std::filesystem::path store_dir, std::string application, platform::protect::Scope scope);

  // None when the item does not exist; "read {}: {}", "unprotect {}: {}",
  // "{} is not UTF-8" otherwise.
  common::Result<std::optional<std::string>> read_item(std::string_view name) const;
  common::Status write_item(std::string_view name, std::string_view bytes) const;
  // "delete {}: {}", also when the item does not exist.
  common::Status delete_item(std::string_view name) const;

  common::Result<std::filesystem::path> item_path(std::string_view name) const;
  const std::filesystem::path& store_dir() const { return store_dir_; }

 private:
  std::filesystem::path store_dir_;
  std::string application_;
  platform::protect::Scope scope_;
};

}  // namespace rovuvirod::desktop::auth
