// Saving into the user's Downloads folder: documents' revisions and exports
// copied from the controller's files, and files whose bytes the page sends.
// Nothing is ever overwritten: each file is created exclusively under its
// sanitised name or the first free numbered variant ("report (2).pdf").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::lib {

// A failure of the local-file and save commands, as the page receives it:
// {"message", "reasonCode" (when present), "status"}.
struct FileCommandError {
  std::string message;
  std::optional<std::string> reason_code;
  uint16_t status = 503;
  std::string json() const;
  friend bool operator==(const FileCommandError&, const FileCommandError&) = default;
};

inline constexpr std::string_view kDefaultExportName = "rovuvirod-export";

struct ExportFilePayload {
  enum class Encoding : uint8_t { base64, utf8 };
  std::string filename;
  std::string content;
  Encoding encoding = Encoding::utf8;
};

// The last component of a wanted name read as a Windows path, trimmed, with
// "/", ":", "\" and NUL made "_"; never empty.
std::string sanitize_export_file_name(std::string_view wanted);

// The stem and the extension text ("." and what follows the last dot) of a
// wanted name; ".profile" is all stem, "memo." keeps "." as its extension, and
// a name without a usable stem takes "rovuvirod-export".
std::pair<std::string, std::string> export_name_parts(const std::string& name);

// Creates `name`, or "stem (n).ext" for the first n that is free, exclusively
// in `folder`; the created path.
struct CreatedFile {
  std::filesystem::path path;
  platform::file::File file;  // open for writing
};
std::optional<CreatedFile> create_unique_export_file(const std::filesystem::path& folder,
                                                     const std::string& name, std::string& error);

// The Downloads folder: $XDG_DOWNLOAD_DIR, else ~/Downloads; none without a home.
std::optional<std::filesystem::path> downloads_dir();

enum class CopyFlavour : uint8_t { revision, program_export };
// Copies `source` into `folder` (made when missing) under the safe form of
// `wanted`, streamed; the created file's name.
common::Expected<std::string, FileCommandError> copy_into_downloads(
    const std::optional<std::filesystem::path>& folder, std::string_view wanted,
    const std::filesystem::path& source, CopyFlavour flavour);
// Decodes every payload first, then writes them in order; the created names.
common::Expected<std::vector<std::string>, FileCommandError> write_export_files(
    const std::optional<std::filesystem::path>& folder, const std::vector<ExportFilePayload>& files);

// The arguments of save_export_files: "files", each an object or a
// three-element array; argument errors as the other commands word them.
common::Result<std::vector<ExportFilePayload>> parse_export_files(std::string_view payload);

}  // namespace rovuvirod::desktop::lib
