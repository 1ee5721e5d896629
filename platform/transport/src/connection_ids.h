// Stable connection ids, unique among the live connections of the process
// whichever implementation made them.
#pragma once

#include <cstdint>

namespace rovuvirod::platform::transport {

uint64_t next_connection_id();

}  // namespace rovuvirod::platform::transport
