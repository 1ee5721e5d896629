// The store's log target: its lines go through the common facade as
// "[area] text".
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "rovuvirod/common/log.h"

namespace rovuvirod::blobstore {

inline constexpr std::string_view kStoreLog = "blobstore";

}  // namespace rovuvirod::blobstore
