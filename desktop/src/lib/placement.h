// Where the main window opens: from the geometry the window-state file saved
// for it, checked against the monitors that exist now, or in the compact
// frame (at most 960 × 680 logical pixels) centred in the work area.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {
struct AppContext;
struct Flags;
}  // namespace rovuvirod::desktop

namespace rovuvirod::desktop::lib {

inline constexpr double kCompactWidth = 960;
inline constexpr double kCompactHeight = 680;

// One window's saved geometry, physical pixels, members in declared order.
struct SavedWindowState {
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  int32_t prev_x = 0, prev_y = 0;  // position before it was maximized
  bool maximized = false;
  std::optional<bool> decorated;  // null reads as absent
  bool fullscreen = false;
};

// Reads the member `label` of a window-state file; none when the text is not
// a usable file or has no usable member of that label (outside input: a
// repeated member, a wrong type or a value out of range make the whole file
// unusable). A state may be an object (other members ignored) or an array of
// the members in declared order (missing trailing ones take their defaults).
std::optional<SavedWindowState> read_saved_state(std::string_view file_text, std::string_view label);

// What placement decided about the window to build.
struct Placement {
  bool saved_framed = false;  // the geometry was saved from a framed window
  bool compact = false;       // the compact frame applies
};

// The arithmetic: fills size, position, maximized, fullscreen and center of
// `config` from the saved state and the monitors. `monitors` empty: the list
// could not be had.
Placement place(platform::shell::WindowDefinition& config, const std::optional<SavedWindowState>& saved,
                const std::vector<platform::shell::Monitor>& monitors,
                const std::optional<platform::shell::Monitor>& primary);

// The compact frame on a monitor: W0 × H0 centred in its work area.
void apply_compact_frame(platform::shell::WindowDefinition& config, const platform::shell::Monitor& monitor);

// Reads the window-state file and places the copy of the main entry; sets
// the compact-frame flag. Never fails. Main thread.
bool place_main_window(const AppContext& app, Flags& flags, platform::shell::WindowDefinition& config);

// Sizes the new, undecorated window so that its outer size is what the framed
// window had when its geometry was saved.
common::Status compensate_saved_frame(const AppContext& app, std::string_view label);

}  // namespace rovuvirod::desktop::lib
