// The USD library's process-wide id counter: every draw returns the current
// value and adds one, the first draw giving 0. Resolver cache identities,
// anonymous layer names and listener registrations draw from it.
#pragma once

#include <cstdint>

namespace rovuvirod::usd::tf {

uint64_t next_process_id() noexcept;

}  // namespace rovuvirod::usd::tf
