// Text from outside as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace rovuvirod::desktop {

// Appends `bytes` as UTF-8 with one U+FFFD for each maximal ill-formed part:
// a bad lead byte or second byte stands alone, while a sequence cut short
// takes its valid continuation bytes with it.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace rovuvirod::desktop
