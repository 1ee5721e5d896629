// What "rovuvirod-desktop --help" and "--version" print. Both are answered
// before anything else starts: no window, log, instance socket or crash
// folder is made.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "rovuvirod/desktop/build_settings.h"

namespace rovuvirod::desktop::lib {

enum class InfoRequest : uint8_t { none, help, version };

// "--help"/"-h" or "--version"/"-V" anywhere after the program path (the
// first of them wins), except as the value of a separate "--webview-origin".
InfoRequest info_request(const std::vector<std::string>& args);

// The help text; `program_folder` is where this program lies (the
// controller is looked up there).
std::string usage_text(const BuildSettings& settings, const std::filesystem::path& program_folder);
// "rovuvirod-desktop <version> (<build identifier>)".
std::string version_text(const BuildSettings& settings);

}  // namespace rovuvirod::desktop::lib
