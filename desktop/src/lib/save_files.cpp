#include "lib/save_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::lib {
namespace {

std::unexpected<FileCommandError> failure(std::string message, uint16_t status = 503) {
  return std::unexpected(FileCommandError{std::move(message), std::nullopt, status});
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The last component of a Windows path: prefixes, trailing separators and
// "." components are not one.
std::string_view final_component(std::string_view name) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (name.size() >= 2 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')) &&
      name[1] == ':')
    name.remove_prefix(2);
  else if (name.size() >= 2 && sep(name[0]) && sep(name[1])) {
    // A UNC or device prefix: two parts that are the share's, not the file's.
    name.remove_prefix(2);
    for (int i = 0; i < 2 && !name.empty(); ++i) {
      const auto at = name.find_first_of("/\\");
      name = at == std::string_view::npos ? std::string_view() : name.substr(at + 1);
    }
  }
  while (!name.empty()) {
    while (!name.empty() && sep(name.back())) name.remove_suffix(1);
    const auto at = name.find_last_of("/\\");
    const std::string_view last = at == std::string_view::npos ? name : name.substr(at + 1);
    if (last != ".") return last;
    name = at == std::string_view::npos ? std::string_view() : name.substr(0, at);
  }
  return {};
}

std::string_view trim_white(std::string_view s) {
  while (!s.empty()) {
    const auto c = common::decode_utf8(s);
    if (c.length == 0 || !white_space(c.code_point)) break;
    s.remove_prefix(c.length);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto c = common::decode_utf8(s.substr(start));
    if (c.length != s.size() - start || !white_space(c.code_point)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

namespace file = platform::file;

// Writes all of `bytes` at `offset`; the system's code when it could not.
std::optional<int> write_all(const file::File& out, uint64_t offset, std::string_view bytes) {
  auto written =
      out.write_full_at(offset, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!written) return written.error().code;
  if (*written != bytes.size()) return ENOSPC;
  return std::nullopt;
}

common::Expected<std::filesystem::path, FileCommandError> export_folder(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return failure("downloads directory unavailable");
  if (auto made = file::create_dirs(*folder, file::FileAccess::process_default); !made)
    return failure(fmt::format("create downloads dir: {}", made.error().message));
  return *folder;
}

}  // namespace

std::string FileCommandError::json() const {
  nlohmann::ordered_json j;
  j["message"] = message;
  if (reason_code) j["reasonCode"] = *reason_code;
  j["status"] = status;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string sanitize_export_file_name(std::string_view wanted) {
  std::string_view last = final_component(wanted);
  if (last.empty() || last == "..") last = kDefaultExportName;
  std::string safe(trim_white(last));
  for (char& c : safe)
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
  std::string_view dots = safe;
  while (dots.starts_with('.')) dots.remove_prefix(1);
  while (dots.ends_with('.')) dots.remove_suffix(1);
  if (dots.empty()) return std::string(kDefaultExportName);
  return std::string(dots);
}

std::pair<std::string, std::string> export_name_parts(const std::string& name) {
  // A name whose only dot is its first character (".profile") is its own stem.
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0 && name != "..";
  std::string stem = has_extension ? name.substr(0, dot) : name;
  std::string ext = has_extension ? name.substr(dot) : std::string();
  if (stem.empty() || stem == ".." || !common::is_valid_utf8(stem)) stem = std::string(kDefaultExportName);
  if (!common::is_valid_utf8(ext)) ext.clear();
  return {stem, ext};
}

std::optional<CreatedFile> create_unique_export_file(const std::filesystem::path& folder,
                                                     const std::string& name, std::string& error) {
  const auto [stem, ext] = export_name_parts(name);
  for (uint64_t n = 0;; ++n) {
    const std::filesystem::path path = folder / (n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext));
    auto made = file::File::open(
        path, file::Open::write | file::Open::create | file::Open::exclusive | file::Open::no_follow,
        file::FileAccess::shared);
    if (made) return CreatedFile{path, std::move(*made)};
    if (made.error().code != EEXIST) {
      error = std::strerror(made.error().code);
      return std::nullopt;
    }
  }
}

std::optional<std::filesystem::path> downloads_dir() {
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg && *xdg == '/')
    return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  return std::filesystem::path(home) / "Downloads";
}

common::Expected<std::string, FileCommandError> copy_into_downloads(
    const std::optional<std::filesystem::path>& folder, std::string_view wanted,
    const std::filesystem::path& source, CopyFlavour flavour) {
  auto dir = export_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  const std::string safe = sanitize_export_file_name(wanted);
  auto in = file::File::open(source, file::Open::read);
  if (!in)
    return failure(fmt::format("{}: {}", flavour == CopyFlavour::revision ? "open revision" : "open export",
                               std::strerror(in.error().code)));
  std::string error;
  auto created = create_unique_export_file(*dir, safe, error);
  if (!created) return failure(fmt::format("copy to {}: {}", safe, error));
  std::array<uint8_t, 1 << 16> buffer;
  for (uint64_t offset = 0;;) {
    auto n = in->read(buffer);
    std::optional<int> failed;
    if (!n)
      failed = n.error().code;
    else if (*n == 0)
      break;
    else
      failed = write_all(created->file, offset,
                         std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
    if (failed) {
      (void)file::remove_file(created->path);
      return failure(fmt::format("copy to {}: {}", safe, std::strerror(*failed)));
    }
    offset += *n;
  }
  return created->path.filename().string();
}

common::Expected<std::vector<std::string>, FileCommandError> write_export_files(
    const std::optional<std::filesystem::path>& folder, const std::vector<ExportFilePayload>& files) {
  std::vector<std::string> contents;
  contents.reserve(files.size());
  for (const auto& f : files) {
    if (f.encoding == ExportFilePayload::Encoding::utf8) {
      contents.push_back(f.content);
      continue;
    }
    auto bytes = common::base64_decode(f.content);
    if (!bytes) return failure(fmt::format("decode base64 export: {}", bytes.error().message));
    contents.emplace_back(bytes->begin(), bytes->end());
  }
  auto dir = export_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string safe = sanitize_export_file_name(files[i].filename);
    std::string error;
    auto created = create_unique_export_file(*dir, safe, error);
    if (!created) return failure(fmt::format("write {}: {}", safe, error));
    if (auto failed = write_all(created->file, 0, contents[i])) {
      (void)file::remove_file(created->path);
      return failure(fmt::format("write {}: {}", safe, std::strerror(*failed)));
    }
    names.push_back(created->path.filename().string());
  }
  return names;
}

common::Result<std::vector<ExportFilePayload>> parse_export_files(std::string_view payload) {
  auto bad = [](std::string_view reason) {
    return common::fail(common::ErrorKind::invalid_argument,
                        fmt::format("invalid args `files` for command `save_export_files`: {}", reason));
  };
  auto json = common::parse_json_value(payload, {.max_bytes = 1u << 30, .max_depth = 64});
  if (!json || !json->is_object()) return bad("the arguments are not a JSON object");
  const auto it = json->find("files");
  if (it == json->end()) return bad("command save_export_files missing required key files");
  if (!it->is_array()) return bad("expected a sequence");
  std::vector<ExportFilePayload> out;
  for (const auto& item : *it) {
    const nlohmann::json *name = nullptr, *content = nullptr, *encoding = nullptr;
    if (item.is_array()) {
      if (item.size() != 3) return bad("expected a struct ExportFilePayload with 3 elements");
      name = &item[0];
      content = &item[1];
      encoding = &item[2];
    } else if (item.is_object()) {
      for (auto [key, slot] :
           {std::pair{"filename", &name}, std::pair{"content", &content}, std::pair{"encoding", &encoding}}) {
        const auto f = item.find(key);
        if (f == item.end()) return bad(fmt::format("missing field `{}`", key));
        *slot = &*f;
      }
    } else {
      return bad("expected a struct ExportFilePayload");
    }
    if (!name->is_string() || !content->is_string() || !encoding->is_string())
      return bad("expected a string for `filename`, `content` and `encoding`");
    ExportFilePayload p;
    p.filename = name->get<std::string>();
    p.content = content->get<std::string>();
    const std::string e = encoding->get<std::string>();
    if (e == "base64")
      p.encoding = ExportFilePayload::Encoding::base64;
    else if (e == "utf8")
      p.encoding = ExportFilePayload::Encoding::utf8;
    else
      return bad(fmt::format("unknown variant `{}`, expected `base64` or `utf8`", e));
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace rovuvirod::desktop::lib
