// The phases built into the program. The scene model, the readers and the
// GLB writer register here as they are added.
#include "lib/phases.h"

namespace rovuvirod::scene::lib {

const Phases& built_in_phases() {
  static const Phases phases{};
  return phases;
}

}  // namespace rovuvirod::scene::lib
