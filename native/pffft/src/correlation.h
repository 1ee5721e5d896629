// Inspection of the per-thread context registry, for tests.
#pragma once

#include <cstddef>

namespace rovuvirod::pffft {

// Contexts alive in the whole process.
size_t live_contexts();
// Contexts in the calling thread's list.
size_t thread_contexts();

}  // namespace rovuvirod::pffft
