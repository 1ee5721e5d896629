// Names on disk: what Windows accepts, the alternative name of an item whose
// name is taken, the names of a batch planned in one folder.
#include <unicode/ustring.h>

#include <fmt/format.h>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

// Counted in UTF-16 units, the measure NTFS uses for a file name, not in bytes or characters: 255
// times "é" fits although it takes 510 bytes of UTF-8.
constexpr size_t kMaxNameUnits = 255;

// The code points of valid UTF-8 (a stray byte counts as one character).
struct Char {
  char32_t cp;
  // Points into the parsed text, so that text must outlive the Char.
  std::string_view bytes;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = common::decode_utf8(text.substr(i));
    // A byte that does not decode is kept with its own value as the code point and the loop moves
    // on by one byte, so the pieces joined together give back the input unchanged.
    if (c.length == 0) {
      out.push_back({static_cast<unsigned char>(text[i]), text.substr(i, 1)});
      ++i;
      continue;
    }
    out.push_back({c.code_point, text.substr(i, c.length)});
    i += c.length;
  }
  return out;
}

bool forbidden(char32_t c) {
  return c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '\\' || c == '|';
}

// Rule 1: controls and the characters Windows refuses become "_".
std::string replace_forbidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto& c : chars_of(text)) {
    if (forbidden(c.cp))
      out += '_';
    else
      out += c.bytes;
  }
  return out;
}

// Looks only at the part before the first dot, in upper case, so "con.tar.gz" counts as CON. COM
// and LPT need exactly one more character, a digit or a superscript one, two or three: "COM1"
// matches, "COM10" does not.
bool reserved_device(std::string_view text) {
  auto stem = upper_full(text.substr(0, text.find('.')));
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == name) return true;
  auto chars = chars_of(stem);
  if (chars.size() != 4) return false;
  std::string head;
  for (size_t i = 0; i < 3; ++i) head += chars[i].bytes;
  if (head != "COM" && head != "LPT") return false;
  char32_t last = chars[3].cp;
  return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
}

// Converts to UTF-16, maps the case and converts back, asking for the length of each step first,
// since a mapping can change it: "ß" becomes "SS" in upper case. Invalid bytes turn into U+FFFD,
// so the result is for comparing names; two names that differ only in such bytes can compare
// equal.
template <class F>
std::string map_case(std::string_view text, F convert) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &err);
  std::u16string in(static_cast<size_t>(len), u'\0');
  // The length query leaves a buffer overflow code in err, and ICU functions return at once when
  // handed a failure code, so err is cleared before each call.
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(in.data(), len, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &err);
  err = U_ZERO_ERROR;
  int32_t need = convert(nullptr, 0, in.data(), len, &err);
  std::u16string mapped(static_cast<size_t>(need), u'\0');
  err = U_ZERO_ERROR;
  convert(mapped.data(), need, in.data(), len, &err);
  err = U_ZERO_ERROR;
  int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, mapped.data(), need, &err);
  std::string out(static_cast<size_t>(bytes), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, mapped.data(), need, &err);
  return out;
}

}  // namespace

size_t utf16_units(std::string_view text) {
  size_t units = 0;
  for (const auto& c : chars_of(text)) units += c.cp > 0xFFFF ? 2 : 1;
  return units;
}

std::string_view utf16_prefix(std::string_view text, size_t units) {
  size_t used = 0, bytes = 0;
  for (const auto& c : chars_of(text)) {
    size_t n = c.cp > 0xFFFF ? 2 : 1;
    // Stops before a character that would only half fit, so a surrogate pair is never split: with
    // 2 units, "a" followed by an emoji gives just "a".
    if (used + n > units) break;
    used += n;
    bytes += c.bytes.size();
  }
  return text.substr(0, bytes);
}

std::string lower_full(std::string_view text) {
  return map_case(text, [](UChar* d, int32_t cap, const UChar* s, int32_t n, UErrorCode* e) {
    return u_strToLower(d, cap, s, n, "", e);
  });
}

std::string upper_full(std::string_view text) {
  return map_case(text, [](UChar* d, int32_t cap, const UChar* s, int32_t n, UErrorCode* e) {
    return u_strToUpper(d, cap, s, n, "", e);
  });
}

// The extension keeps its dot, so the two parts joined give the name again: "a.tar.gz" splits into
// "a.tar" and ".gz". A name whose only dot comes first, such as ".profile", has no extension.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Only the stem is shortened, so the middle that tells two names apart survives: a middle of 9
// units and ".txt" leave 255 - 13 = 242 units for the stem.
std::string compose_name(std::string_view stem, std::string_view middle, std::string_view extension) {
  std::string s(stem);
  std::string ext(extension);
  size_t fixed = utf16_units(middle) + utf16_units(ext);
  // An extension that would leave no unit for the stem is treated as part of the stem and cut
  // along with it.
  if (fixed > kMaxNameUnits - 1) {
    s += ext;
    ext.clear();
    fixed = utf16_units(middle);
  }
  size_t room = fixed >= kMaxNameUnits ? 0 : kMaxNameUnits - fixed;
  std::string name(utf16_prefix(s, room));
  name += middle;
  name += ext;
  // The cut can expose a dot or space at the end, which Windows strips from names. Overwriting it
  // keeps the length within the limit.
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.back() = '_';
  return name;
}

std::string name_on_disk(std::string_view wire_name) {
  std::string name = replace_forbidden(wire_name);
  size_t keep = name.size();
  while (keep > 0 && (name[keep - 1] == '.' || name[keep - 1] == ' ')) --keep;
  // A whole run of trailing dots and spaces becomes one "_": "a. ." gives "a_", and "..." gives
  // "_".
  if (keep < name.size()) name = name.substr(0, keep) + "_";
  if (name.empty()) name = "_";
  // Checked before the length limit, so the added "_" is counted too: "con.txt" becomes
  // "_con.txt".
  if (reserved_device(name)) name = "_" + name;
  auto [stem, ext] = split_extension(name);
  return compose_name(stem, "", ext);
}

// Built from the name and the id alone, so an item gets the same alternative name each time. The
// tail is the last six characters of the id before its first dot: "report.txt" with id
// "item-0123456789.v2" becomes "report (456789).txt".
std::string collision_name(std::string_view name, std::string_view item_id) {
  auto head = item_id.substr(0, item_id.find('.'));
  auto chars = chars_of(head);
  std::string tail;
  for (size_t i = chars.size() > 6 ? chars.size() - 6 : 0; i < chars.size(); ++i) tail += chars[i].bytes;
  auto middle = fmt::format(" ({})", replace_forbidden(tail));
  auto [stem, ext] = split_extension(name);
  return compose_name(stem, middle, ext);
}

std::string conflict_name(std::string_view name) {
  auto [stem, ext] = split_extension(name);
  return compose_name(stem, " (the share's version)", ext);
}

NameCheck check_name_on_disk(cf::Platform& platform, const fs::path& path, std::string_view item_id) {
  auto reading = read_placeholder(platform, path);
  // A path where nothing is found is free, whatever the reading gave. Something found whose
  // identity can't be read counts as taken, so a plain local file is not mistaken for the item.
  if (!platform.find_first_file(path)) return NameCheck::free;
  return reading && reading->identity.item_id == item_id ? NameCheck::ours : NameCheck::taken;
}

std::string both_names_held(cf::Platform& platform, const fs::path& parent, std::string_view name,
                            std::string_view item_id) {
  std::vector<std::string> described;
  for (const auto& candidate : {std::string(name), collision_name(name, item_id)}) {
    auto reading = read_placeholder(platform, parent / candidate);
    // Gives the length of each name and its holder's id, or the error of reading it, but not the
    // name itself.
    described.push_back(fmt::format("{} units by {}", utf16_units(candidate),
                                    reading ? reading->identity.item_id : reading.error().message));
  }
  return fmt::format("both names it could take are held on disk ({})", fmt::join(described, "; "));
}

std::vector<std::string> child_names(const Index& index, std::string_view folder_id) {
  std::vector<std::string> out;
  auto kids = index.children.find(std::string(folder_id));
  if (kids == index.children.end()) return out;
  for (const auto& id : kids->second) {
    auto e = index.entries.find(id);
    // Lower case, because the names are compared without regard to case; plan_names must map its
    // own names the same way.
    if (e != index.entries.end()) out.push_back(lower_full(e->second.name));
  }
  return out;
}

// Items are served in the order given, so the first keeps the plain name: after "Report.txt",
// "report.txt" gets its collision name. The result can be shorter than the batch, as items already
// indexed, not placeable or without a free name are left out.
std::vector<PlacementRecord> plan_names(const Index& index, std::string_view folder_id,
                                        const std::vector<WireItem>& items) {
  auto names = child_names(index, folder_id);
  std::set<std::string> taken(names.begin(), names.end());
  std::vector<PlacementRecord> out;
  for (const auto& item : items) {
    if (index.entries.count(item.id)) continue;
    auto source = item_source(item);
    if (source.kind == ItemSource::not_placeable) continue;
    auto name = name_on_disk(item.name);
    if (taken.count(lower_full(name))) name = collision_name(name, item.id);
    // The insert both tests the final name and reserves it against later items of the batch.
    if (!taken.insert(lower_full(name)).second) continue;  // its collision name is taken too
    out.push_back({item, std::move(source), std::move(name)});
  }
  return out;
}

}  // namespace rovuvirod::desktop::file_streaming::live
