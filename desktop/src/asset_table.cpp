#include "asset_table.h"

#include <brotli/decode.h>

#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"

#include <algorithm>
#include <array>

namespace rovuvirod::desktop {
namespace {

using platform::shell::SchemeRequest;
using platform::shell::SchemeResponse;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode_lossy(std::string_view in) {
  std::string bytes;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      bytes += char(hex(in[i + 1]) * 16 + hex(in[i + 2]));
      i += 2;
    } else {
      bytes += in[i];
    }
  }
  std::string out;
  common::append_utf8_lossy(out, bytes);
  return out;
}

// "/" + the path's components: empty and "." ones vanish, ".." stays.
std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

constexpr std::string_view operator""_b(const char* s, std::size_t n) {
  return {s, n};
}

const Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1A\n"_b, "image/png"},
    {0, "\xFF\xD8\xFF"_b, "image/jpeg"},
    {0, "GIF87a"_b, "image/gif"},
    {0, "GIF89a"_b, "image/gif"},
    {8, "WEBP"_b, "image/webp"},
    {4, "ftypavif"_b, "image/avif"},
    {4, "ftypavis"_b, "image/avif"},
    {0, "\x00\x00\x01\x00"_b, "image/vnd.microsoft.icon"},
    {0, "BM"_b, "image/bmp"},
    {0, "wOF2"_b, "font/woff2"},
    {0, "wOFF"_b, "font/woff"},
    {0, "\x00\x01\x00\x00\x00"_b, "font/ttf"},
    {0, "OTTO"_b, "font/otf"},
    {0,
     "\x00"
     "asm"_b,
     "application/wasm"},
    {0, "PK\x03\x04"_b, "application/zip"},
    {0, "\x1F\x8B"_b, "application/gzip"},
    {0, "%PDF-"_b, "application/pdf"},
    {0, "ID3"_b, "audio/mpeg"},
    {0, "OggS"_b, "audio/ogg"},
    {8, "WAVE"_b, "audio/wav"},
    {4, "ftypisom"_b, "video/mp4"},
    {4, "ftypmp42"_b, "video/mp4"},
    {0, "\x1A\x45\xDF\xA3"_b, "video/webm"},
};

std::string_view type_by_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view tail = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"}};
  for (const auto& [ext, type] : kTypes)
    if (tail == ext) return type;
  return "text/html";
}

}  // namespace

const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
  if (table.displacements.empty() || table.entries.empty()) return nullptr;
  const uint32_t index = phf_index(table.hash_key, table.displacements, uint32_t(table.entries.size()), key);
  const AssetEntry& e = table.entries[index];
  return e.key() == key ? &e : nullptr;
}

std::optional<std::string> load_asset(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = find_asset(table, key);
  if (!e) return std::nullopt;
  // The size is known, so the stream decodes straight into the answer's
  // buffer: no ring buffer, no regrowth.
  std::string out;
  bool ok = false;
  out.resize_and_overwrite(e->unpacked_size, [&](char* buffer, std::size_t n) {
    std::size_t produced = n;
    ok = BrotliDecoderDecompress(e->size, e->data, &produced, reinterpret_cast<uint8_t*>(buffer)) ==
             BROTLI_DECODER_RESULT_SUCCESS &&
         produced == n;
    return n;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::vector<std::string> policy_hashes_for(const AssetTable& table, std::string_view key) {
  std::vector<std::string> out(table.common_policy_hashes.begin(), table.common_policy_hashes.end());
  const auto& pages = table.page_policy_hashes;
  if (!pages.displacements.empty() && !pages.entries.empty()) {
    const auto& e =
        pages.entries[phf_index(pages.hash_key, pages.displacements, uint32_t(pages.entries.size()), key)];
    if (std::string_view(e.path, e.path_size) == key) out.insert(out.end(), e.hashes.begin(), e.hashes.end());
  }
  return out;
}

std::string_view content_type(std::string_view path, std::string_view bytes) {
  if (ends_with(path, ".svg")) return type_by_extension(path);
  for (const Signature& s : kSignatures)
    if (bytes.size() >= s.offset + s.magic.size() && bytes.substr(s.offset, s.magic.size()) == s.magic)
      return s.type;
  return type_by_extension(path);
}

SchemeResponse serve_app_request(const AssetTable& table, const ServeOptions& options,
                                 const SchemeRequest& request, std::string_view window_origin) {
  auto log = [&](bool error, const std::string& line) {
    if (options.log) return options.log(error, line);
    if (error)
      ROVU_LOG_ERROR("rovuvirod_desktop_lib::asset_table", line);
    else
      ROVU_LOG_DEBUG("rovuvirod_desktop_lib::asset_table", line);
  };
  std::string_view url = request.url;
  url = url.substr(0, url.find_first_of("?#"));
  const std::string prefix = std::string(kAppScheme) + "://localhost";
  std::string_view raw;
  if (url.size() > prefix.size() && url.substr(0, prefix.size()) == prefix) raw = url.substr(prefix.size());
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  path = path.empty() ? "index.html" : path.substr(1);

  const std::string tries[] = {asset_key(path), asset_key(path + ".html"), asset_key(path + "/index.html"),
                               asset_key("index.html")};
  static constexpr const char* kNext[] = {".html", "/index.html", "index.html"};
  std::optional<std::string> body;
  std::string used;
  for (std::size_t i = 0; i < std::size(tries); ++i) {
    if (i > 0) log(false, "asset " + path + " not found; trying " + kNext[i - 1]);
    if ((body = load_asset(table, tries[i]))) {
      used = tries[i];
      break;
    }
  }
  SchemeResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
  if (!body) {
    std::string text = "asset not found: " + path;
    log(true, text);
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = std::move(text);
    return response;
  }
  response.headers.emplace_back("Content-Type", std::string(content_type(path, *body)));
  if (ends_with(used, ".html") && options.content_policy) {
    const std::vector<std::string> hashes = policy_hashes_for(table, used);
    PolicedPage page = policy_for_page(*body, *options.content_policy, options.fixed_policy_directives,
                                       hashes, options.nonce ? options.nonce : system_nonce_source());
    response.headers.emplace_back("Content-Security-Policy", std::move(page.policy));
    *body = std::move(page.body);
  }
  for (const auto& h : options.extra_headers) response.headers.push_back(h);
  response.status = 200;
  response.body = std::move(*body);
  return response;
}

}  // namespace rovuvirod::desktop
