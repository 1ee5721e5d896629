// Package-relative paths: "package[entry]", nested for packages inside
// packages ("a.usdz[b.usdz[c.usda]]"). Pure text operations on byte
// positions; nothing here touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovuvirod::usd::ar {

struct PackageSplit {
  std::string package, entry;
  friend bool operator==(const PackageSplit&, const PackageSplit&) = default;
};

// Split at the first "[" and the final "]"; none unless the text holds a
// "[" and ends with "]".
std::optional<PackageSplit> split_package_relative_path(std::string_view text);
// Split at the last "[" and the first "]" after it.
std::optional<PackageSplit> split_innermost_package_path(std::string_view text);
// package[entry], the entry nested inside the package's innermost brackets
// when the package is itself package-relative.
std::string join_package_relative_path(std::string_view package, std::string_view entry);
// The package as written and the entry with "." and ".." resolved and "\"
// turned into "/", also inside nested entries.
std::optional<PackageSplit> normalize_package_relative_path(std::string_view text);
// rel taken against base ("a/b" with "../c" gives "a/c").
std::string join_normalized(std::string_view base, std::string_view rel);
// The extension of the innermost entry's file name, as written; "" when none.
std::string get_extension(std::string_view text);
// The enclosing package paths of a path, outermost first.
std::vector<std::string> split_package_path_chain(std::string_view text);

}  // namespace rovuvirod::usd::ar

namespace rovuvirod::usd::sdf {

enum class FileFormatKind { Text, Binary, Package };

// "usda" text, "usdc" and "usd" binary, "usdz" package, in any ASCII case.
std::optional<FileFormatKind> file_format_for_extension(std::string_view extension);

}  // namespace rovuvirod::usd::sdf
