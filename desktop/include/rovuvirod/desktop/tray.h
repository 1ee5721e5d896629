// The notification-area icon and its menu, and the keep-awake hold the menu
// and the page's preferences switch. The menu is never edited in place:
// whenever something it shows may have changed (the shared state's
// menu_changed), the whole menu is built again and set on the icon.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include "rovuvirod/common/expected.h"

namespace rovuvirod::platform::power {
class Power;
}
namespace rovuvirod::platform::shell {
class ThemeWatch;
}

namespace rovuvirod::desktop {

struct AppContext;
class ControllerLink;
class LinkRouter;
class LoginEntry;
class ProgramState;
class SignIn;
namespace lib {
class MainWindow;
}

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds the menu and the icon for the current taskbar theme, and follows
  // the theme on a thread of its own. Once, at set-up.
  virtual void create() = 0;
  // A tray or menu item was chosen; on the main thread.
  virtual void on_menu_event(std::string_view id) = 0;
  // Starts, stops or reports the keep-awake hold.
  virtual void set_keep_awake() = 0;
  virtual void release_keep_awake() = 0;
  virtual bool keep_awake_held() = 0;
};

// Opens the watch on the taskbar's theme; the error is a numeric status.
using ThemeOpener = std::function<common::Expected<std::unique_ptr<platform::shell::ThemeWatch>, int>()>;

// What the tray works through: the power layer's keep-awake and the
// taskbar's theme. None of either: the system's.
struct TraySystem {
  std::shared_ptr<platform::power::Power> power;
  ThemeOpener open_theme;
};

// The program's tray. It brings the program forward through `links`, shows
// the main window, signs out through `sign_in` and switches the login entry
// (none of either: the item does nothing), and pauses the controller
// through `controller`. Everything it is given outlives it.
std::unique_ptr<Tray> make_tray(const AppContext& app, ProgramState& state, lib::MainWindow& main_window,
                                LinkRouter& links, SignIn* sign_in, LoginEntry* login_entry,
                                const ControllerLink& controller, TraySystem system);

}  // namespace rovuvirod::desktop
