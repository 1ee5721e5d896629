/*
 * Keeps the running total, the peak and the limit that the replaced operators new and delete
 * charge against.
 */
#include "memory_limit.h"

namespace rovuvirod::aaf {
namespace {

// Single-threaded tool: plain counters. Written before any work by the frame.
std::uint64_t g_limit = UINT64_MAX;
std::uint64_t g_total = 0;
std::uint64_t g_peak = 0;

}  // namespace

std::optional<std::uint64_t> parse_memory_limit(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < (std::uint64_t{1} << 20)) return std::nullopt;
  return v;
}

void set_memory_limit(std::uint64_t bytes) {
  g_limit = bytes;
}

std::uint64_t memory_limit() {
  return g_limit;
}

bool charge_memory(std::size_t n) {
  // Compares with the room left, because g_total + n could wrap. A block that exactly fills the
  // limit is accepted.
  if (n > g_limit - g_total) return false;
  g_total += n;
  if (g_total > g_peak) g_peak = g_total;
  return true;
}

void release_memory(std::size_t n) {
  g_total -= n;
}

std::uint64_t memory_peak() {
  return g_peak;
}

}  // namespace rovuvirod::aaf
