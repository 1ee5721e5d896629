// The tool's memory limit: every block the C++ heap gives out is charged
// against it (the program replaces operator new and delete, see
// main/heap_limit.cpp), and a block that would lift the total above the limit
// is refused with std::bad_alloc, which the process frame reports as a job
// over the limit. Blocks that C libraries take with malloc are not counted.
//
// Process-wide: the limit is set once by the frame, before any work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rovuvirod::aaf {

inline constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t{2} << 30;
inline constexpr const char* kMemoryLimitVariable = "ROVUVIROD_AAF_MEMORY_LIMIT_BYTES";

// The limit a variable's text asks for: a whole number of bytes, at least
// 1 MiB; nullopt for anything else.
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

void set_memory_limit(std::uint64_t bytes);
std::uint64_t memory_limit();

// Adds n bytes to the total; false (and nothing added) above the limit.
bool charge_memory(std::size_t n);
void release_memory(std::size_t n);
// The most the total has been.
std::uint64_t memory_peak();

}  // namespace rovuvirod::aaf
