// The program's window icon group, carried in the program image: the PNG
// images of desktop/config/icons (made from the front end's "App Icon.svg"
// by tools/render_icons.py), 32, 16, 24, 48, 64 and 256 pixels square in this order.
#pragma once

#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {

platform::shell::IconGroup embedded_icon_group();

}  // namespace rovuvirod::desktop
