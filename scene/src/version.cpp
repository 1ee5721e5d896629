/*
 * Literals join at compile time, so the returned view never dangles.
 */
#include "version.h"

namespace rovuvirod::scene {

std::string_view build_name() {
  return "rovuvirod-scene " ROVUVIROD_VERSION;
}

}  // namespace rovuvirod::scene
