// Minimal logging for the store until the common log facade exists: lines on
// standard error, off unless ROVUVIROD_BLOBSTORE_LOG is set, each starting
// with its bracketed area word.
#pragma once

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace rovuvirod::blobstore::log {

enum class Level { trace, debug, info, warn, error };
bool enabled(Level level);
void write(Level level, std::string_view area, const std::string& line);

template <class... A>
void at(Level level, std::string_view area, fmt::format_string<A...> f, A&&... a) {
  if (enabled(level)) write(level, area, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  at(Level::trace, area, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  at(Level::debug, area, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  at(Level::info, area, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  at(Level::warn, area, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view area, fmt::format_string<A...> f, A&&... a) {
  at(Level::error, area, f, std::forward<A>(a)...);
}

}  // namespace rovuvirod::blobstore::log
