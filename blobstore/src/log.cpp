/*
 * Writes log lines to stderr and tests levels against a threshold that is read from the
 * environment once, on first use, so later changes to the variable go unnoticed.
 */
#include "log.h"

#include <cstdlib>
#include <mutex>

namespace rovuvirod::blobstore::log {

namespace {
int threshold() {
  static const int t = [] {
    const char* v = std::getenv("ROVUVIROD_BLOBSTORE_LOG");
    // Unset gives 5, above ERROR at 4, so no level passes; an unrecognised value gives 4.
    if (!v) return 5;
    std::string s(v);
    if (s == "trace") return 0;
    if (s == "debug") return 1;
    if (s == "info") return 2;
    if (s == "warn") return 3;
    return 4;
  }();
  return t;
}
}  // namespace

bool enabled(Level level) {
  return static_cast<int>(level) >= threshold();
}

void write(Level level, std::string_view area, const std::string& line) {
  static const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  static std::mutex mu;
  std::lock_guard l(mu);
  std::fprintf(stderr, "[blobstore.%.*s] %s %s\n", static_cast<int>(area.size()), area.data(),
               kNames[static_cast<int>(level)], line.c_str());
}

}  // namespace rovuvirod::blobstore::log
