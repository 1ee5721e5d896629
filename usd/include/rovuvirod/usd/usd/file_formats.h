// The table of the library's three layer file formats (text, binary,
// package), which the code that loads layers is handed.
#pragma once

#include "rovuvirod/usd/sdf/file_format.h"

namespace rovuvirod::usd::usd {

const sdf::FileFormats& file_formats();

}  // namespace rovuvirod::usd::usd
