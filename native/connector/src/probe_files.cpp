#include "probe_files.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "rovuvirod/platform/file.h"

namespace rovuvirod::connector {

namespace {
constexpr int kMaxCpus = 1 << 16;
}

std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::optional<std::string> read_text(const std::filesystem::path& path, size_t limit) {
  auto file = platform::file::File::open(path, platform::file::Open::read);
  if (!file) return std::nullopt;
  std::string out;
  uint8_t buf[4096];
  while (out.size() < limit) {
    auto n = file->read(std::span(buf, std::min(sizeof buf, limit - out.size())));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

std::optional<std::string> read_line(const std::filesystem::path& path) {
  auto text = read_text(path, 4096);
  if (!text) return std::nullopt;
  return std::string(trim(std::string_view(*text).substr(0, text->find('\n'))));
}

std::optional<int64_t> read_integer(const std::filesystem::path& path) {
  auto line = read_line(path);
  if (!line || line->empty()) return std::nullopt;
  std::string_view digits = *line;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2), base = 16;
  int64_t value;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<int>> parse_cpu_list(std::string_view text) {
  text = trim(text);
  std::vector<int> cpus;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    size_t dash = part.find('-');
    int first, last;
    auto parse = [](std::string_view s, int* v) {
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
      return ec == std::errc{} && end == s.data() + s.size() && *v >= 0 && *v < kMaxCpus;
    };
    if (dash == std::string_view::npos) {
      if (!parse(part, &first)) return std::nullopt;
      last = first;
    } else if (!parse(part.substr(0, dash), &first) || !parse(part.substr(dash + 1), &last) || last < first) {
      return std::nullopt;
    }
    for (int c = first; c <= last; ++c) cpus.push_back(c);
    if (cpus.size() > kMaxCpus) return std::nullopt;
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

}  // namespace rovuvirod::connector
