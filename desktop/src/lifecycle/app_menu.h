// The About window: a small page of the embedded front end with the name,
// version, build and copyright in its address. It is built cloaked and shown
// only once its page says it has drawn, so no empty frame flashes.
#pragma once

#include <string>
#include <string_view>

namespace rovuvirod::desktop {
struct AppContext;
}

namespace rovuvirod::desktop::app_menu {

inline constexpr std::string_view kAboutLabel = "about";

// The page's query: name, version, build, copyright, form-encoded.
std::string about_query(std::string_view version, std::string_view copyright);
// "Form" encoding: letters, digits and *-._ as they are, space as "+",
// every other byte as %XX.
std::string form_encode(std::string_view text);

void app_about_show(const AppContext& app);
void app_about_drawn(const AppContext& app, const std::string& window);

}  // namespace rovuvirod::desktop::app_menu
