/*
 * Keeps each credential as one protected file whose path is built from the encoded application and
 * item names. Reading, writing and deleting all start with item_path, so an empty name fails
 * before the file system is touched. Writing protects the bytes and then replaces the file;
 * reading reverses this and also demands UTF-8. Errors from reading, protecting and deleting are
 * worded again with the item's name.
 */
#include "session/credential_store.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "auth_files.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::auth {
namespace {

using common::ErrorKind;
using common::fail;
namespace file = platform::file;

constexpr uint64_t kMaxItem = 0xFFFF'FFFFull;  // a protected blob's length is 32 bits
constexpr std::size_t kMaxBlob = (64u << 20);  // our items are small; refuse to read a huge file whole

// Folds only A-Z, independent of the locale; other bytes must be equal as they are.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Windows treats a device name with an extension as the device too, so only the part before the
// first dot counts: "NUL.txt" is reserved, "null" is not. "COM7.log" has the four-character stem
// "COM7" and is reserved; "com10" is too long.
bool reserved(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  static constexpr std::array<std::string_view, 6> kDevices = {"con", "prn",    "aux",
                                                               "nul", "conin$", "conout$"};
  for (std::string_view d : kDevices)
    if (ieq(stem, d)) return true;
  return stem.size() == 4 && (ieq(stem.substr(0, 3), "com") || ieq(stem.substr(0, 3), "lpt")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

common::Result<std::string> encode_name_component(std::string_view name) {
  if (name.empty()) return fail(ErrorKind::invalid_argument, "a credential name is empty");
  const bool is_reserved = reserved(name);
  std::string out;
  // Worst case: every byte becomes a three-character escape.
  out.reserve(name.size() * 3);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    // Capitals are not plain, so "Key" and "key" stay apart on a file system that ignores case.
    // "%" is not plain either, so an escape cannot be confused with a name that already contained
    // one.
    bool plain =
        (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '+' || b == '-' || b == '@';
    // Escaping the first byte is enough to break a device name: "nul" becomes "%6Eul".
    if (plain && i == 0 && is_reserved) plain = false;
    // A dot stays inside a name but is escaped at either end: ".a.b" becomes "%2Ea.b". That also
    // turns ".." into "%2E%2E", which no longer means the parent folder.
    if (b == '.') plain = i != 0 && i + 1 != name.size();
    if (plain)
      out += static_cast<char>(b);
    else
      out += fmt::format("%{:02X}", b);
  }
  return out;
}

CredentialStore::CredentialStore(std::filesystem::path store_dir, std::string application,
                                 platform::protect::Scope scope)
    : store_dir_(std::move(store_dir)), application_(std::move(application)), scope_(std::move(scope)) {}

common::Result<std::filesystem::path> CredentialStore::item_path(std::string_view name) const {
  // Slashes in either name are escaped, so the file is always exactly two levels below store_dir_.
  return store_dir_ / ROVU_TRY(encode_name_component(application_)) / ROVU_TRY(encode_name_component(name));
}

common::Result<std::optional<std::string>> CredentialStore::read_item(std::string_view name) const {
  const std::filesystem::path path = ROVU_TRY(item_path(name));
  auto blob = file::read_file(path, kMaxBlob);
  if (!blob) {
    // A missing file is the normal "no such item" and gives an empty optional; other failures stay
    // errors.
    if (blob.error().kind == ErrorKind::not_found) return std::optional<std::string>{};
    if (blob.error().kind == ErrorKind::resource_exhausted)
      return fail(ErrorKind::resource_exhausted, fmt::format("unprotect {}: item too large", name));
    return fail(blob.error().kind, fmt::format("read {}: {}", name, blob.error().message));
  }
  auto plain = platform::protect::unprotect(scope_, common::byte_view(*blob));
  if (!plain) return fail(plain.error().kind, fmt::format("unprotect {}: {}", name, plain.error().message));
  std::string text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // write_item makes no such check, so callers must hand it UTF-8 to be able to read the item
  // back.
  if (!common::is_valid_utf8(text)) return fail(ErrorKind::corrupt, fmt::format("{} is not UTF-8", name));
  return std::optional<std::string>(std::move(text));
}

common::Status CredentialStore::write_item(std::string_view name, std::string_view bytes) const {
  const std::filesystem::path path = ROVU_TRY(item_path(name));
  // The store folder is made private first, before anything is created inside it.
  ROVU_TRY(ensure_private_dir(store_dir_));
  const std::filesystem::path folder = path.parent_path();
  if (auto made = file::create_dirs(folder, file::FileAccess::owner_only); !made)
    return fail(made.error().kind, fmt::format("create {}: {}", folder.string(), made.error().message));
  // Checked before protecting, because the blob's length field could not hold a larger size.
  if (bytes.size() >= kMaxItem)
    return fail(ErrorKind::resource_exhausted, fmt::format("protect {}: item too large", name));
  auto blob = platform::protect::protect(scope_, common::byte_view(bytes));
  if (!blob) return fail(blob.error().kind, fmt::format("protect {}: {}", name, blob.error().message));
  // The protected bytes are complete before the item's file is touched, so a failed protect leaves
  // the former content in place.
  return write_file_atomically(path,
                               std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

common::Status CredentialStore::delete_item(std::string_view name) const {
  const std::filesystem::path path = ROVU_TRY(item_path(name));
  if (auto removed = file::remove_file(path); !removed)
    return fail(removed.error().kind(), fmt::format("delete {}: {}", name, removed.error().text()));
  return {};
}

}  // namespace rovuvirod::desktop::auth
