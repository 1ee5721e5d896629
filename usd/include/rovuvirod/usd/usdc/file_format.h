// The binary layer format as a FileFormat: format id "usdc" (extensions
// "usdc" and "usd"), recognised by its 8-byte magic.
#pragma once

#include "rovuvirod/usd/sdf/file_format.h"

namespace rovuvirod::usd::usdc {

const sdf::FileFormat& binary_format();

}  // namespace rovuvirod::usd::usdc
