// The converter's name and version, as its files and its capability line
// state them.
#pragma once

#include <string_view>

namespace rovuvirod::scene {

// "rovuvirod-scene <version>", the version being the build's project version.
std::string_view build_name();

}  // namespace rovuvirod::scene
