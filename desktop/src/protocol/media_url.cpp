// The media scheme's URL forms, targets, origins and failure statuses.
#include <fmt/format.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "protocol.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/desktop/sync.h"

namespace rovuvirod::desktop::protocol {
namespace {

// Form-decoding of one query part: "+" is a space, escapes decoded, a bad
// escape kept as it stands.
std::string form_decode(std::string_view s) {
  // The value of one hex digit in either case, or -1, which marks an escape as bad.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // For "%2F": 2 * 16 + 15 = 47, the slash. The result is a raw byte, so the text need not be
      // UTF-8; parse_media_uri checks that afterwards.
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      // Past the two digits; the loop's own step passes the percent sign. A decoded character is
      // thus not decoded again: "%2B" gives "+", not a space.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A static inside a function is made at first use, so the cell is ready even for a caller that
// runs during static initialisation.
WriteOnce<std::string>& start_origin_cell() {
  static WriteOnce<std::string> cell;
  return cell;
}

}  // namespace

std::string_view MediaTarget::procedure() const {
  switch (kind) {
    case Kind::indexed:
      return "file.path";
    case Kind::program:
      return "program.path";
    case Kind::teams_cmaf:
      break;
  }
  return "team.cmafPath";
}

// The ordered type writes members in the order they are set, for example
// {"cmcd":"x","name":"a.mp4"}. The cmcd is left out when absent but written as "" when the query
// names it without a value.
std::string MediaTarget::input_json() const {
  nlohmann::ordered_json j;
  if (kind == Kind::program) {
    if (cmcd) j["cmcd"] = *cmcd;
    j["name"] = name;
  } else {
    j["fileId"] = file_id;
    j["name"] = name;
  }
  return j.dump();  // the texts are UTF-8: parse_media_uri takes no others
}

// For logs only. Bytes that are not UTF-8 are replaced here, where input_json would throw, so
// describing a failed target cannot itself fail.
std::string MediaTarget::diagnostic() const {
  auto quoted = [](std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  switch (kind) {
    case Kind::indexed:
      return fmt::format("Indexed {{ file_id: {}, name: {} }}", quoted(file_id), quoted(name));
    case Kind::program:
      return fmt::format("Program {{ name: {}, cmcd: {} }}", quoted(name),
                         cmcd ? "Some(" + quoted(*cmcd) + ")" : std::string("None"));
    case Kind::teams_cmaf:
      break;
  }
  return fmt::format("TeamsCmaf {{ file_id: {}, name: {} }}", quoted(file_id), quoted(name));
}

bool visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // A tab passes, as does an empty value; other control characters, 0x7f and all bytes from 0x80
    // up do not.
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// The first pair named CMCD decides. "a=1&CMCD=br%3D5&CMCD=z" gives "br=5"; "CMCD" alone gives an
// empty text, and a query without it gives none.
std::optional<std::string> read_cmcd(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The name is decoded before it is compared, so an escaped spelling matches too; the
    // comparison is case-sensitive.
    if (form_decode(pair.substr(0, eq)) != "CMCD") continue;
    // Split at the first "=" only, so later ones belong to the value.
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

namespace {
std::optional<MediaTarget> parse_forms(std::string_view uri);
}

// A target whose texts are not UTF-8 cannot be put to the controller as it
// stands (and a lossy copy could name another file): it is not one of the forms.
std::optional<MediaTarget> parse_media_uri(std::string_view uri) {
  auto target = parse_forms(uri);
  if (target && (!common::is_valid_utf8(target->file_id) || !common::is_valid_utf8(target->name) ||
                 (target->cmcd && !common::is_valid_utf8(*target->cmcd))))
    return std::nullopt;
  return target;
}

namespace {
std::optional<MediaTarget> parse_forms(std::string_view uri) {
  // scheme "://" authority path [ "?" query ] [ "#" fragment ]
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User information goes before the port is looked for, since it may hold a colon:
  // "u:p@localhost" becomes "localhost", while cutting at the colon first would leave "u".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos)
    authority = authority.substr(0, colon);
  if (authority != "localhost") return std::nullopt;
  // The fragment is cut first, so a "?" inside it does not begin a query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  const std::optional<std::string_view> query =
      q == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(rest.substr(q + 1));

  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The first segment chooses the form. Path texts are kept as they stand in the URL, with no
  // escapes decoded.
  const std::string_view first = path.substr(0, slash);
  const std::string_view remainder = path.substr(slash + 1);
  if (remainder.empty()) return std::nullopt;
  // Returned before the checks below; valid_rendition_pair applies its stricter ones when the
  // target is resolved.
  if (first.size() >= 5 && first.starts_with("file_"))
    return MediaTarget{MediaTarget::Kind::indexed, std::string(first), std::string(remainder), std::nullopt};
  if (remainder.find("..") != std::string_view::npos || remainder.front() == '/') return std::nullopt;
  if (first == "teams-cmaf") {
    const auto split = remainder.find('/');
    if (split == std::string_view::npos) return std::nullopt;
    const std::string_view id = remainder.substr(0, split);
    // Everything after the id, further slashes included: "teams-cmaf/file_ab/v/1.m4s" gives the id
    // "file_ab" and the name "v/1.m4s".
    const std::string_view inner = remainder.substr(split + 1);
    if (id.size() < 5 || !id.starts_with("file_") || inner.empty()) return std::nullopt;
    return MediaTarget{MediaTarget::Kind::teams_cmaf, std::string(id), std::string(inner), std::nullopt};
  }
  if (first == "program")
    return MediaTarget{
        MediaTarget::Kind::program, {}, std::string(remainder), query ? read_cmcd(*query) : std::nullopt};
  return std::nullopt;
}
}  // namespace

ResponseParts error_into_response_parts(MediaResolveError e) {
  // Stays for unreachable, timeout and bad_reply, which say that the controller could not help,
  // not that the request was wrong.
  uint16_t status = 503;
  switch (e.kind) {
    case MediaResolveError::Kind::controller:
      // Any 5xx of the controller becomes 503, so 502 gives 503, while 404 or 412 goes through
      // unchanged.
      status = e.status >= 500 && e.status <= 599 ? 503 : e.status;
      break;
    case MediaResolveError::Kind::invalid_path:
      status = 400;
      break;
    default:
      break;
  }
  return ResponseParts{
      std::move(e.message),
      e.kind == MediaResolveError::Kind::controller ? std::move(e.reason_code) : std::nullopt, status};
}

// Stricter than the URL form: the name must be a single path component, so both kinds of slash are
// refused along with "..".
bool valid_rendition_pair(std::string_view file_id, std::string_view name) {
  return file_id.size() >= 5 && file_id.starts_with("file_") && !name.empty() &&
         name.find("..") == std::string_view::npos && name.find_first_of("/\\") == std::string_view::npos &&
         common::is_valid_utf8(file_id) && common::is_valid_utf8(name);
}

// Decides whether a resolved path may be reused. Indexed names with one of three prefixes are
// resolved each time; for the other kinds only playlists are. "sized_a.jpg" of an indexed file is
// not cached, but an indexed "a.m3u8" is.
bool is_cacheable_target(const MediaTarget& t) {
  if (t.kind == MediaTarget::Kind::indexed)
    return !(t.name.starts_with("mskim_") || t.name.starts_with("fstrip_") || t.name.starts_with("sized_"));
  return !t.name.ends_with(".m3u8");
}

std::vector<std::string> default_origins(std::string_view product_web_host, std::string_view app_scheme) {
  return {fmt::format("https://{}", product_web_host),
          fmt::format("https://{}.localhost", app_scheme),
          fmt::format("http://{}.localhost", app_scheme),
          fmt::format("{}://localhost", app_scheme),
          "https://localhost:3000",
          "http://localhost:3000"};
}

void set_start_origin(std::string origin) {
  start_origin_cell().set(std::move(origin));
}

std::optional<std::string> start_origin() {
  return start_origin_cell().get();
}

std::optional<std::string> allowed_origin(const OriginRules& rules, std::optional<std::string_view> header) {
  // "null" is what browsers send for an opaque origin, which many unrelated pages share, so it is
  // refused before any rule is read.
  if (!header || !visible_ascii(*header) || *header == "null") return std::nullopt;
  for (const std::string& o : rules.fixed)
    if (o == *header) return std::string(*header);
  // The start origin is read at each call, so one set after the rules were made still counts. An
  // empty one is skipped, as it would otherwise equal an empty header.
  if (rules.include_start_origin)
    if (auto extra = start_origin(); extra && !extra->empty() && *extra == *header)
      return std::string(*header);
  return std::nullopt;
}

}  // namespace rovuvirod::desktop::protocol
