// The uninstall's deletion guard: the folders an uninstall removes must be
// the application's own, named after its identifier and strictly inside the
// home or application data folders.
//
// Paths are compared as components, never as raw text, by the rules of the
// system the path is written for (Windows paths with drive, share, verbatim
// and device prefixes and both separators; POSIX paths with "/"). The lexical
// tests read nothing on disk and resolve no link or "..". Before anything is
// deleted, link_on_the_way() also makes sure no component between the allowed
// folder and the target is a link, so the removal cannot be led elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rovuvirod::desktop::uninstall {

enum class PathStyle : uint8_t { windows, posix };
#ifdef _WIN32
inline constexpr PathStyle kNativeStyle = PathStyle::windows;
#else
inline constexpr PathStyle kNativeStyle = PathStyle::posix;
#endif

inline constexpr std::string_view kBadBundleId = "the bundle id is not one";
inline constexpr std::string_view kNotNormalized = "not an absolute, normalized path";
inline constexpr std::string_view kNoName = "no name";
inline constexpr std::string_view kNotOurName = "its name is not Rovuvirod's";
inline constexpr std::string_view kOutsideRoots = "outside the home and application data folders";
inline constexpr std::string_view kLinkOnTheWay = "a link lies on its way";

// "refusing to delete {target}: {reason}"
std::string refusal_message(const std::string& target, std::string_view reason);

bool is_strictly_inside(std::string_view target, std::string_view root, PathStyle style = kNativeStyle);
bool inside_allowed_roots(std::string_view target, std::span<const std::string> roots,
                          PathStyle style = kNativeStyle);

// The planner's tests of one removal target, in their order; the refusal
// message of the first that fails, or none. `check_links` adds the test on
// disk that no component below the containing root is a link.
std::optional<std::string> removal_refusal(std::string_view identifier, std::string_view target,
                                           std::span<const std::string> roots, PathStyle style = kNativeStyle,
                                           bool check_links = true);

// Whether a component of `target` below `root` (the target included) is a
// link, or cannot be examined; read with lstat, never followed.
bool link_on_the_way(const std::filesystem::path& target, const std::filesystem::path& root);

}  // namespace rovuvirod::desktop::uninstall
