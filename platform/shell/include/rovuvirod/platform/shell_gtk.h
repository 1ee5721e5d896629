// The GTK shell: GTK 3 windows around WebKitGTK 4.1 web views.
//
// The thread that makes the shell is its main thread: it must call run(),
// and GTK is touched only there. Window operations called on other threads
// are carried over to it and waited for; message and file dialogs wait on the
// calling thread while the main loop runs them.
//
// Pages: every web view loads the shell's page bridge (window.__SHELL_BRIDGE__)
// in its top frame before the page's own scripts. The page's messages reach
// the shell through a WebKit message handler and carry a secret of their web
// view that only its top frame knows, so a framed page of another origin
// cannot speak for the page around it. The program's URI schemes are
// registered as secure and CORS-enabled; their handlers run on worker threads.
//
// Where this differs from the system the program targets:
// - cloaking makes the window fully transparent, deaf to the pointer and
//   unfocusable, but leaves it mapped, so that its page goes on drawing
//   (a web view off the screen gets no animation frames). Transparency is
//   the compositor's: without a compositing manager an X server draws the
//   cloaked window all the same;
// - pages of the program's schemes have the origin "<scheme>://localhost"
//   (WindowDefinition::use_https_scheme has no effect);
// - a decorated window's frame is the window manager's; without one (as
//   under Xvfb) outer and inner sizes are equal;
// - the tray icon is a StatusNotifierItem on the session bus (set_tray fails
//   with ErrorKind::unsupported where there is none), which the panels of
//   Linux desktops show; window menus are not offered (set_window_menu fails
//   with ErrorKind::unsupported).
#pragma once

#include <memory>
#include <string>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::platform::shell {

struct GtkShellOptions {
  AppInfo app;
  // The scheme of the application origin: WindowDefinition::url paths
  // resolve to "<app_scheme>://localhost/<path>", and pages there are the
  // shell's own (InvokeCall::page_url none).
  std::string app_scheme;
  // Worker threads for the schemes' handlers.
  std::size_t scheme_threads = 4;
};

// Opens the display; fails when there is none (or GTK cannot start).
common::Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options);

}  // namespace rovuvirod::platform::shell
