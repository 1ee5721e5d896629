// Names inside a sync root: case-insensitive comparison keys and the checks a
// new name must pass.
#pragma once

#include <string>
#include <string_view>

#include "rovuvirod/platform/cloudfiles.h"

namespace rovuvirod::platform::cloudfiles {

// The key two names share when they differ only in case: each code point
// mapped by the simple Unicode upper-case mapping, as NTFS compares names.
// Bytes that are not UTF-8 are kept as they are.
std::string name_key(std::string_view name);

// kOk, or why `name` cannot be an entry's name: empty, "." or "..", holding
// '/' or NUL (kErrorInvalidName), longer than 255 UTF-16 units
// (kErrorFilenameTooLong).
HResult check_name(std::string_view name);

}  // namespace rovuvirod::platform::cloudfiles
