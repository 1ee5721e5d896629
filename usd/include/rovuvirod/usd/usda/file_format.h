// The text layer format as a FileFormat: format id "usda", recognised by
// "#usda " after white space.
#pragma once

#include "rovuvirod/usd/sdf/file_format.h"

namespace rovuvirod::usd::usda {

const sdf::FileFormat& text_format();

}  // namespace rovuvirod::usd::usda
