// The phases built into the program. The scene model, the readers and the
// GLB writer register here as they are added.
#include "lib/phases.h"

#include "lib/scene_phases.h"

namespace rovuvirod::scene::lib {

const Phases& built_in_phases() {
  static const Phases phases{.decode = decode};
  return phases;
}

}  // namespace rovuvirod::scene::lib
