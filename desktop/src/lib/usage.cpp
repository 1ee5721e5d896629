#include "lib/usage.h"

#include <fmt/format.h>

#include "controller_manager/supervisor.h"
#include "lib/webview_origin.h"

namespace rovuvirod::desktop::lib {

InfoRequest info_request(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kWebviewOriginOption) {
      ++i;  // its value, whatever it is
      continue;
    }
    if (a == "--help" || a == "-h") return InfoRequest::help;
    if (a == "--version" || a == "-V") return InfoRequest::version;
  }
  return InfoRequest::none;
}

std::string version_text(const BuildSettings& settings) {
  return fmt::format("rovuvirod-desktop {} ({})\n", settings.version, settings.build_identifier);
}

std::string usage_text(const BuildSettings& settings, const std::filesystem::path& program_folder) {
  const std::string controller = (program_folder / controller_manager::kControllerProgram).string();
  return fmt::format(
      R"(rovuvirod-desktop {version}: the desktop program of Rovuvirod.

Usage: rovuvirod-desktop [--background] [--headless] [--webview-origin URL]
                         [rovuvirod://LINK ...]
       rovuvirod-desktop --firewall-allow | --firewall-remove
       rovuvirod-desktop --remove-file-streaming
       rovuvirod-desktop --help | --version

Keeps a team's project media on this computer: a window around the product's
web application, a tray icon, sign-in through the system browser, updates, and
the team's shared files as placeholders in ~/Rovuvirod (and ~/Rovuvirod
Organizations) that are fetched when a program reads them. The share is a FUSE
file system (the fuse3 package; /dev/fuse must open for reading and writing).
A file of it stays whole on this computer while it is pinned:
  setfattr -n user.rovuvirod.pin -v pinned FILE
("unpinned" frees its space again; getfattr -n user.rovuvirod.pin FILE says
which). A team file is read-only; made writable (chmod u+w) and changed, it is
yours: it stays where it is when the share goes, as do files of your own.

The user starts it, from the desktop's application menu or at login (the
autostart entry starts it with --background). One instance runs per user: a
later start hands its arguments, such as a rovuvirod:// link, to the running
one and ends.

It starts and supervises rovuvirod-controller, the local server that keeps
the library and answers the web application. The controller comes with the
product and is not built from this source tree; this program looks for it
beside itself, at
  {controller}
Without it the window stays at its start-up screen and the log says that the
controller program was not found there, once per attempt.

Options:
  --background            start without a window; the tray icon and the
                          share keep running
  --headless              no windows even where there is a display
  --webview-origin URL    load the main window from URL (also
                          --webview-origin=URL): https://{web_host}/...,
                          https://<digits>.dev.{web_host}/...,
                          https://localhost:3000 or :3001, or
                          rovuvirod-app://localhost/...
  --firewall-allow        as the first argument: let the team's devices
                          reach the blob service through the firewall, then
                          exit
  --firewall-remove       as the first argument: remove that rule, then exit
  --remove-file-streaming as the first argument: remove every file-streaming
                          share this program made, then exit
  -h, --help              this text
  -V, --version           the version and build

Environment:
  HOME, XDG_DATA_HOME     data under <data>/com.rovuvirod.RovuvirodDesktop
                          (the log is logs/desktop.log there, the
                          controller's logs/controller.log)
  XDG_CONFIG_HOME         settings and the autostart entry
  XDG_RUNTIME_DIR         the socket a later start hands its arguments to
  DISPLAY, WAYLAND_DISPLAY
                          the display; without one the program runs headless
  DBUS_SESSION_BUS_ADDRESS
                          the tray icon and the light or dark theme
  XDG_DOWNLOAD_DIR        where saved documents and exports go
  PATH                    xdg-open (the browser, files and folders)
  ROVUVIROD_TEST_HOOK     for tests: a socket path on which the program runs
                          scripts in its pages for its own user
  The controller gets this environment and its own ROVUVIROD_* variables.

Exit status:
  0    ended normally; a later start that handed over its arguments
  1    --remove-file-streaming failed, or a restart into an update could not
       be started
  2    --webview-origin without a value, empty, repeated or not allowed
  3, 4, 5
       --firewall-allow/--firewall-remove: no program path, the firewall tool
       could not be run, the firewall tool failed
  101  the built-in configuration could not be made

Running it by hand with the test doubles (in a build tree):
  mkdir -p /tmp/rovuvirod && cp build/desktop/rovuvirod-desktop /tmp/rovuvirod/
  ln -s "$PWD/build/testing/controller/rovuvirod-controller-double" \
        /tmp/rovuvirod/rovuvirod-controller
  /tmp/rovuvirod/rovuvirod-desktop
The controller double answers what the desktop asks at start;
ROVUVIROD_CONTROLLER_DOUBLE_SCRIPT=FILE gives it a script of answers (see
testing/controller/src/controller_double_main.cpp). Sign-in talks to
https://{identity_host} and opens https://{api_host} in the browser (settings
of the build). To sign in against build/testing/identity/rovuvirod-identity-double,
run it and the program in a network namespace of their own where both names
are 127.0.0.1 (in /etc/hosts) and the double's certificate is the system's
bundle (/etc/ssl/certs/ca-certificates.crt), as desktop/tests/user_test.cpp
does; rovuvirod-identity-double --help says how.
)",
      fmt::arg("version", settings.version), fmt::arg("controller", controller),
      fmt::arg("web_host", settings.product_web_host), fmt::arg("identity_host", settings.identity_api_host),
      fmt::arg("api_host", settings.product_api_host));
}

}  // namespace rovuvirod::desktop::lib
