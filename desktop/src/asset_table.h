// The embedded front end: brotli-compressed files in the program image behind
// a perfect hash, and the handler that answers the web view's requests on the
// application's own origin.
//
// The table is read-only data of the program image; requests of several web
// views may be served at once without a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_policy.h"
#include "phf.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::desktop {

// The scheme of the application origin ("rovuvirod-app://localhost/...").
inline constexpr std::string_view kAppScheme = "rovuvirod-app";

struct AssetEntry {
  const char* path;
  uint32_t path_size;
  const uint8_t* data;  // one complete brotli stream
  uint32_t size;
  uint32_t unpacked_size;  // the file's size, so a request decodes in one pass

  std::string_view key() const { return {path, path_size}; }
  std::span<const uint8_t> stream() const { return {data, size}; }
};

struct PageHashes {
  const char* path;
  uint32_t path_size;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> common_policy_hashes;
  struct {
    uint64_t hash_key = 0;
    std::span<const Displacement> displacements;
    std::span<const PageHashes> entries;
  } page_policy_hashes;
};

// The table the build packed into this program.
AssetTable embedded_assets();

// The entry stored under exactly this key, or null. No allocation.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);
// The decompressed file, or none (absent, or a stream that does not decode
// to exactly its recorded size).
std::optional<std::string> load_asset(const AssetTable& table, std::string_view key);
// The common hashes followed by the page's own.
std::vector<std::string> policy_hashes_for(const AssetTable& table, std::string_view key);

// The content type of a served file from its request path and leading bytes.
std::string_view content_type(std::string_view path, std::string_view bytes);

struct ServeOptions {
  std::optional<std::string> content_policy;
  std::vector<std::string> fixed_policy_directives;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  NonceSource nonce;
  // Receives debug lines (fallback tries) and error lines; when empty they
  // go to the log facade.
  std::function<void(bool error, const std::string& line)> log;
};

// Answers one request of a web view on the application origin.
platform::shell::SchemeResponse serve_app_request(const AssetTable& table, const ServeOptions& options,
                                                  const platform::shell::SchemeRequest& request,
                                                  std::string_view window_origin);

}  // namespace rovuvirod::desktop
