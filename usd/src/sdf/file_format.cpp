/*
 * Picks one of three format readers, held as pointers, by kind, by file extension or by an asset's
 * bytes; null means that no reader fits or that the fitting one is not set.
 */
#include "rovuvirod/usd/sdf/file_format.h"

namespace rovuvirod::usd::sdf {

const FileFormat* FileFormats::of(FileFormatKind kind) const {
  switch (kind) {
    case FileFormatKind::Text:
      return text;
    case FileFormatKind::Binary:
      return binary;
    case FileFormatKind::Package:
      return package;
  }
  return nullptr;
}

const FileFormat* FileFormats::for_extension(std::string_view extension) const {
  std::optional<FileFormatKind> kind = file_format_for_extension(extension);
  return kind ? of(*kind) : nullptr;
}

// The order decides when two formats accept the same bytes: text is asked first, package last.
const FileFormat* FileFormats::for_content(std::span<const uint8_t> bytes) const {
  for (const FileFormat* f : {text, binary, package})
    if (f != nullptr && f->can_read(bytes)) return f;
  return nullptr;
}

}  // namespace rovuvirod::usd::sdf
