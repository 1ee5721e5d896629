// The preference store: one small file per key ("start-at-login",
// "stay-available", "keep-awake", "update-automatically") in the roaming
// configuration folder, holding "1" or "0". The page's commands, the tray
// menu and the login entry all read and write them here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::preferences {

// The file's content trimmed of white space; none when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& dir, std::string_view key);
// A switch: exactly "1" (after trimming) is on, any other content off;
// none when the file is missing or unreadable.
std::optional<bool> read_switch(const std::filesystem::path& dir, std::string_view key);
// Writes "1" or "0" through a temporary sibling, creating the folder.
common::Status write(const std::filesystem::path& dir, std::string_view key, bool on);
// As write; a failure is logged and ignored.
void save(const std::filesystem::path& dir, std::string_view key, bool on);
// On unless the stored value in `dir` is exactly "0".
bool update_automatically(const std::filesystem::path& dir);

}  // namespace rovuvirod::desktop::preferences
