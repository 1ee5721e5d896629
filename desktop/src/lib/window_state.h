// The window-state facility: the geometry of the program's windows, kept in
// ".window-state.json" in the configuration folder. Saved when the main window
// closes and when the program turns to the background; read back when a
// window is built (the main window places itself from it, see lib/placement.h).
//
// File: one JSON object from window label to state, each state with the
// members width, height (inner size), x, y (outer position), prev_x, prev_y
// (the position before maximizing), maximized, visible, decorated and
// fullscreen; sizes and positions in physical pixels.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {
struct AppContext;
}

namespace rovuvirod::desktop::window_state {

inline constexpr std::string_view kFileName = ".window-state.json";
inline constexpr std::size_t kMaxFile = 1 << 20;

std::filesystem::path file_path(const AppContext& app);

// Writes the state of every open window, keeping what the file holds for
// windows that are not open (or are minimized).
common::Status save_all(const AppContext& app);

// Puts a window's saved size, position, maximized and fullscreen into its
// definition, when the file has a usable state for its label.
void restore(const AppContext& app, platform::shell::WindowDefinition& definition);

}  // namespace rovuvirod::desktop::window_state
