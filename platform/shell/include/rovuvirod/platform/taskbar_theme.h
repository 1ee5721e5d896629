// The taskbar's light or dark theme and a watch on it, for the tray icon's
// glyph.
//
// Linux keeps the desktop's preference in the settings portal on the
// session bus: "color-scheme" of the "org.freedesktop.appearance" namespace
// (1 prefers dark, 2 prefers light, 0 has no preference). The namespace
// plays the part of the theme key: any change of a value in it wakes a
// watch, and the caller reads the theme again.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::shell {

class ThemeWatch {
 public:
  virtual ~ThemeWatch() = default;
  // True when the taskbar uses the light theme; false when it cannot be read.
  virtual bool uses_light_theme() = 0;
  // Blocks until a value of the theme's namespace changes. Fails when the
  // watch breaks (the bus went away) or `stop` is requested.
  virtual common::Status wait_change(std::stop_token stop) = 0;
};

// Opens a watch on the session bus, or on `bus_address` when given. The
// error is a numeric status: the bus error's code, or ENOENT when there is
// no session bus to ask (never starts one).
common::Expected<std::unique_ptr<ThemeWatch>, int> open_taskbar_theme(const std::string& bus_address = {});

}  // namespace rovuvirod::platform::shell
