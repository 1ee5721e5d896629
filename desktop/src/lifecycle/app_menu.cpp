/*
 * Builds the About window and hands its texts to the page through the URL's query. app_about_show
 * creates the window hidden, centres it over the main window, cloaks it and shows it;
 * app_about_drawn later lifts the cloak and gives it focus. Window failures are logged or ignored
 * and do not reach the caller.
 */
#include "lifecycle/app_menu.h"

#include <fmt/format.h>

#include "app_configuration.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/desktop/app_context.h"
#include "rovuvirod/desktop/main_window.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop::app_menu {
namespace {
constexpr std::string_view kCopyright = "\u00a9 2026 Rovuvirod";
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string about_query(std::string_view version, std::string_view copyright) {
  return "name=" + form_encode(kProductName) + "&version=" + form_encode(version) +
         "&build=dev&copyright=" + form_encode(copyright);
}

// A second call while the window exists only focuses it, so the label stays unique.
void app_about_show(const AppContext& app) {
  if (app.shell.has_window(kAboutLabel)) {
    (void)app.shell.focus_window(kAboutLabel);
    return;
  }
  platform::shell::WindowDefinition about;
  about.label = std::string(kAboutLabel);
  about.url =
      "about-window.html?" + about_query(app.configuration.package_identity.version.text(), kCopyright);
  about.title = fmt::format("About {}", kProductName);
  about.width = 320;
  about.height = 260;
  about.resizable = about.minimizable = about.maximizable = false;
  about.visible = false;
  // Without a main window the About window gets no parent and is not centred by the code below.
  const bool has_main = app.shell.has_window(lib::kMainLabel);
  if (has_main) about.parent = std::string(lib::kMainLabel);
  if (auto built = app.shell.create_window(about); !built) {
    ROVU_LOG_ERROR(kLogTarget,
                   fmt::format("[about] could not build the about window: {}", built.error().message));
    return;
  }
  if (has_main) {
    auto main = app.shell.window_status(lib::kMainLabel);
    auto own = app.shell.window_status(kAboutLabel);
    if (main && own) {
      // A main window at x 100 and 1000 wide with an About window 320 wide gives 100 + 680 / 2 =
      // 440. The casts to signed matter when the About window is the larger one, as an unsigned
      // difference would wrap.
      const int32_t x =
          main->outer_position.x +
          (static_cast<int32_t>(main->outer_size.width) - static_cast<int32_t>(own->outer_size.width)) / 2;
      const int32_t y =
          main->outer_position.y +
          (static_cast<int32_t>(main->outer_size.height) - static_cast<int32_t>(own->outer_size.height)) / 2;
      (void)app.shell.set_position(kAboutLabel, {x / own->scale_factor, y / own->scale_factor});
    }
  }
  // The cloak has to be on before the window is shown. If cloaking fails, the window is shown all
  // the same.
  if (auto cloaked = lib::set_window_cloaked(app, kAboutLabel, true); !cloaked)
    ROVU_LOG_WARN(kLogTarget, fmt::format("[about] cloak: {}", cloaked.error().message));
  (void)app.shell.show_window(kAboutLabel);
}

void app_about_drawn(const AppContext& app, const std::string& window) {
  if (auto uncloaked = lib::set_window_cloaked(app, window, false); !uncloaked)
    ROVU_LOG_WARN(kLogTarget, fmt::format("[about] uncloak: {}", uncloaked.error().message));
  (void)app.shell.focus_window(window);
}

}  // namespace rovuvirod::desktop::app_menu
