// Small readers of the kernel's text files under /proc and /sys. Every probe
// takes the root of the tree ("/" in production) so that tests can point it
// at a fixture tree. Reads are bounded; a missing or unreadable file is absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuvirod::connector {

// The file's bytes, at most `limit` of them.
std::optional<std::string> read_text(const std::filesystem::path& path, size_t limit = 64 * 1024);
// The file's first line without surrounding white space.
std::optional<std::string> read_line(const std::filesystem::path& path);
// The file's first line as a decimal or 0x-prefixed hexadecimal integer.
std::optional<int64_t> read_integer(const std::filesystem::path& path);

// A kernel CPU list such as "0-3,8,10-11", in ascending order; nullopt when
// malformed.
std::optional<std::vector<int>> parse_cpu_list(std::string_view text);

// `text` without leading and trailing spaces, tabs and line ends.
std::string_view trim(std::string_view text);

}  // namespace rovuvirod::connector
