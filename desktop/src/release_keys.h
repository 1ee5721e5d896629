// The release-signing public keys built into the program (PEM texts), a
// setting of the build (ROVUVIROD_RELEASE_KEY_FILE).
#pragma once

#include <string>
#include <vector>

namespace rovuvirod::desktop {

std::vector<std::string> built_in_release_keys();

}  // namespace rovuvirod::desktop
