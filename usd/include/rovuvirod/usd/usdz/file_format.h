// The package layer format as a FileFormat: format id "usdz", chosen by
// extension only (it never recognises content).
#pragma once

#include "rovuvirod/usd/sdf/file_format.h"

namespace rovuvirod::usd::usdz {

const sdf::FileFormat& package_format();

}  // namespace rovuvirod::usd::usdz
