#include "rovuvirod/platform/registry.h"

#include <fmt/format.h>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::platform::registry {
namespace {

using common::ErrorKind;
using common::fail;

constexpr std::size_t kMaxValue = 1u << 20;

// A name component as a file name: lower-cased (names ignore ASCII case) and
// percent-encoded so that no name can leave its folder.
std::string component(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string out = common::percent_encode(lower, common::PercentSafeSet::unreserved_and(" "));
  if (out.empty() || out == "." || out == "..") out = "%" + out;
  return out;
}

}  // namespace

Value Value::text(std::string_view utf8) {
  Value v;
  v.type = Type::sz;
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    char32_t c = 0xFFFD;
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (n == 1) {
      c = b < 0x80 ? b : 0xFFFD;
    } else if (i + n <= utf8.size()) {
      c = b & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += n;
    auto put = [&](char16_t u) {
      v.data.push_back(static_cast<uint8_t>(u & 0xFF));
      v.data.push_back(static_cast<uint8_t>(u >> 8));
    };
    if (c >= 0x10000) {
      c -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (c >> 10)));
      put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

std::string Value::as_text() const {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  std::string out;
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

FileRegistry::FileRegistry(std::filesystem::path root, bool machine_writable)
    : root_(std::move(root)), machine_writable_(machine_writable) {}

std::filesystem::path FileRegistry::key_path(Hive hive, std::string_view key) const {
  std::filesystem::path p = root_ / (hive == Hive::current_user ? "HKCU" : "HKLM");
  while (!key.empty()) {
    const auto sep = key.find('\\');
    const std::string_view part = key.substr(0, sep);
    if (!part.empty()) p /= component(part);
    if (sep == std::string_view::npos) break;
    key.remove_prefix(sep + 1);
  }
  return p;
}

bool FileRegistry::key_exists(Hive hive, std::string_view key) const {
  auto info = file::path_info(key_path(hive, key));
  return info && info->kind == file::FileKind::directory;
}

common::Result<Value> FileRegistry::get(Hive hive, std::string_view key, std::string_view name) const {
  if (!key_exists(hive, key)) return fail(ErrorKind::not_found, fmt::format("no key {}", key));
  auto bytes = file::read_file(key_path(hive, key) / (component(name) + ".value"), kMaxValue);
  if (!bytes) return fail(bytes.error().kind, fmt::format("value {}: {}", name, bytes.error().message));
  if (bytes->empty()) return fail(ErrorKind::corrupt, fmt::format("value {}: no type", name));
  Value v;
  v.type = static_cast<Value::Type>(static_cast<uint8_t>((*bytes)[0]));
  v.data.assign(bytes->begin() + 1, bytes->end());
  return v;
}

common::Status FileRegistry::set(Hive hive, std::string_view key, std::string_view name, const Value& value,
                                 bool create_key) {
  if (hive == Hive::local_machine && !machine_writable_)
    return fail(ErrorKind::permission_denied, "Access is denied. (os error 5)");
  const auto folder = key_path(hive, key);
  if (!key_exists(hive, key)) {
    if (!create_key) return fail(ErrorKind::not_found, fmt::format("no key {}", key));
    ROVU_TRY(file::create_dirs(folder));
  }
  std::string bytes(1, static_cast<char>(value.type));
  bytes.append(value.data.begin(), value.data.end());
  return file::write_file_atomic(folder / (component(name) + ".value"), bytes);
}

common::Status FileRegistry::remove(Hive hive, std::string_view key, std::string_view name) {
  if (!key_exists(hive, key)) return fail(ErrorKind::not_found, fmt::format("no key {}", key));
  if (hive == Hive::local_machine && !machine_writable_)
    return fail(ErrorKind::permission_denied, "Access is denied. (os error 5)");
  if (auto removed = file::remove_file(key_path(hive, key) / (component(name) + ".value")); !removed)
    return fail(removed.error().kind(), removed.error().text());
  return {};
}

}  // namespace rovuvirod::platform::registry
