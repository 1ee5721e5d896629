/*
 * Parses, normalises and prints URLs along the lines of the WHATWG URL Standard. parse_url trims
 * and filters the input, then runs a state machine that fills a Url one character at a time,
 * taking missing parts from an optional base. Hosts go through their own parsers, which turn IPv4
 * and IPv6 forms into one canonical spelling. Path segments are gathered in a list so that dot
 * segments can remove earlier ones, and are joined at the end. The canonical_ functions apply the
 * same encoders and parsers to single components.
 */
#include "rovuvirod/common/url.h"

#include <algorithm>
#include <array>
#include <vector>

namespace rovuvirod::common {
namespace {

// Lies outside 0..255, so it cannot be confused with an input byte once that byte has been cast to
// unsigned char.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The argument must satisfy is_hex. Setting bit 0x20 folds 'F' to 'f', which gives 15.
int hex_value(int c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// Percent-encode sets, as predicates over one byte. Bytes above 0x7E are in
// every set, so UTF-8 sequences are encoded byte by byte.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// '%' is in none of the sets, so an escape already present, such as "%20", stays as it is and does
// not become "%2520".
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    // The high four bits come first: byte 0xE9 is written as "%E9".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += char(c);
  }
}

std::string encode(std::string_view in, EncodeSet set) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) append_encoded(out, c, set);
  return out;
}

// Malformed escapes are copied unchanged, so "100%" and "%zz" survive as they are.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused here but not in forbidden_host: a domain has been decoded before this test, while
// an opaque host keeps its escapes.
bool forbidden_domain(unsigned char c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 -------------------------------------------------------------------

// Parses one IPv4 part; nullopt on failure. Values saturate above 2^32.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix picks the base: "0x1F" is 31, "017" is 15 and "17" is 17. "08" fails because 8 is
  // not an octal digit, and a bare "0x" has no digits left and counts as 0.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch))
      d = hex_value(ch);
    else if (radix == 10 && is_digit(ch))
      d = ch - '0';
    else if (radix == 8 && ch >= '0' && ch <= '7')
      d = ch - '0';
    else
      return std::nullopt;
    // Capping at 2^40 keeps the next multiplication far from overflowing 64 bits, yet stays large
    // enough to fail the range checks in parse_ipv4.
    v = std::min<uint64_t>(v * radix + d, uint64_t(1) << 40);
  }
  return v;
}

// Returns at least one part, even for empty input, so callers may use back() without a test. The
// parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Decides whether a domain has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // All-digit labels count even if ipv4_number rejects them, so a host ending in "08" becomes an
  // IPv4 error instead of a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(ErrorKind::invalid_argument, "IPv4 address with too many parts");
  std::array<uint64_t, 4> numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = ipv4_number(parts[i]);
    if (!n) return fail(ErrorKind::invalid_argument, "IPv4 address with a non-numeric part");
    if (*n > 255 && i + 1 < parts.size())
      return fail(ErrorKind::invalid_argument, "IPv4 address part out of range");
    numbers[i] = *n;
  }
  const std::size_t n = parts.size();
  // The last part fills all bytes the earlier parts leave over. With two parts it may use 24 bits:
  // "127.1" becomes 127 << 24 plus 1, which prints as 127.0.0.1.
  if (numbers[n - 1] >= (uint64_t(1) << (8 * (5 - n))))
    return fail(ErrorKind::invalid_argument, "IPv4 address out of range");
  uint64_t v = numbers[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// --- IPv6 -------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
  // Reads up to eight 16-bit pieces from left to right. compress remembers the piece index just
  // after a "::", or -1 if there was none, and the gap is opened once the number of pieces is
  // known.
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t at) -> int { return at < in.size() ? (unsigned char)in[at] : kEof; };
  auto bad = [] { return fail(ErrorKind::invalid_argument, "invalid IPv6 address"); };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return bad();
    p += 2;
    // The "::" itself takes up one zero piece, so at most seven more can follow.
    compress = ++piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) return bad();
    if (c(p) == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // Reads at most four digits; a fifth is then neither ':' nor the end and fails below.
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return bad();
      // The digits just read belong to a dotted IPv4 tail, so step back and read them again as
      // decimal.
      p -= length;
      // The IPv4 tail needs two free pieces.
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return bad();
        }
        if (!is_digit(c(p))) return bad();
        while (is_digit(c(p))) {
          int number = c(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return bad();
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        // Two decimal parts share one piece: 192 and 168 give 0xC0A8. piece therefore moves on
        // after the second and fourth part only.
        address[piece] = uint16_t(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:2:" fails.
      if (c(p) == kEof) return bad();
    } else if (c(p) != kEof) {
      return bad();
    }
    address[piece++] = uint16_t(value);
  }
  if (compress != -1) {
    // Moves the pieces after the "::" to the end, leaving zeros in between. For "::1", compress is
    // 1 and piece is 2, so one swap exchanges address[1] with address[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and starting best_len at 1
    // leaves a lone zero piece uncompressed.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Except at the start, the piece before has already written one ':', so a second one
      // completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 15;
      // Skips leading zeros but keeps the last digit, so 0x00A0 prints as "a0" and zero as "0".
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- Hosts ------------------------------------------------------------------

Result<std::string> parse_host(std::string_view input, bool opaque) {
  // Brackets mean IPv6 for every scheme. Otherwise an opaque host is only checked and encoded,
  // while a domain is decoded, lowercased, checked and perhaps read as IPv4.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2)
      return fail(ErrorKind::invalid_argument, "unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (unsigned char ch : input)
      if (forbidden_host(ch)) return fail(ErrorKind::invalid_argument, "forbidden code point in host");
    return encode(input, EncodeSet::c0);
  }
  // Decoding has to come before the checks, so that "%2F" is seen as '/' and refused.
  std::string domain = percent_decode(input);
  for (char& ch : domain) {
    if ((unsigned char)ch >= 0x80)
      return fail(ErrorKind::unsupported, "internationalised domain names are not supported");
    ch = lower(ch);
  }
  if (domain.empty()) return fail(ErrorKind::invalid_argument, "empty host");
  for (unsigned char ch : domain)
    if (forbidden_domain(ch)) return fail(ErrorKind::invalid_argument, "forbidden code point in domain");
  // Lowercasing has already happened, so "XN--" is caught as well. The prefix is looked for in
  // each label, not just the first.
  for (std::string_view label : split(domain, '.'))
    if (label.size() >= 4 && label.substr(0, 4) == "xn--")
      return fail(ErrorKind::unsupported, "Punycode labels are not supported");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- Paths ------------------------------------------------------------------

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// The dots may be escaped singly or together: "..", ".%2e", "%2e." and "%2e%2e" all count, in
// either letter case.
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4) {
    auto is_pe = [](std::string_view t) { return t == "%2e" || t == "%2E"; };
    return (s[0] == '.' && is_pe(s.substr(1))) || (is_pe(s.substr(0, 3)) && s[3] == '.');
  }
  if (s.size() == 6) {
    auto is_pe = [](std::string_view t) { return t == "%2e" || t == "%2E"; };
    return is_pe(s.substr(0, 3)) && is_pe(s.substr(3));
  }
  return false;
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter must stand alone as a segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The first '/' is dropped before splitting, so "/a/" gives "a" and an empty segment. That last
// empty segment is what keeps a trailing slash when the path is joined again.
std::vector<std::string> path_segments(const Url& url) {
  std::vector<std::string> segments;
  if (url.opaque_path || url.path.empty()) return segments;
  for (std::string_view s : split(std::string_view(url.path).substr(1), '/')) segments.emplace_back(s);
  return segments;
}

// A file path made up of just a drive letter is left alone, so ".." cannot climb above "C:".
void shorten(std::vector<std::string>& path, std::string_view scheme) {
  if (scheme == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

// --- The state machine ------------------------------------------------------

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Holds the working state of one parse. buffer gathers the current scheme, authority, host, port
// or path segment, and a state that is done with it must clear it before another starts
// collecting.
struct Parser {
  std::string input;
  // Borrowed, and may be null. The relative states dereference it without a test because they are
  // entered only after a check that it is set.
  const Url* base;
  Url url;
  std::vector<std::string> path;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool path_override = false;  // the pathname setter: "?" and "#" belong to the path

  // Any index outside the input gives kEof, which makes looking ahead with p + 1 possible without
  // a bounds check.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && std::size_t(i) < input.size() ? (unsigned char)input[i] : kEof;
  }
  bool special() const { return is_special_scheme(url.scheme); }

  void copy_authority(const Url& from) {
    url.username = from.username;
    url.password = from.password;
    url.host = from.host;
    url.port = from.port;
  }

  // A "?" starts the query and a "#" the fragment; false for anything else.
  bool start_query_or_fragment(int c, State& state) {
    if (c == '?') {
      // Gives the optional a value, which the query state needs because it appends through it; the
      // fragment below works alike.
      url.query = "";
      state = State::query;
    } else if (c == '#') {
      url.fragment = "";
      state = State::fragment;
    } else {
      return false;
    }
    return true;
  }

  // Each turn handles the character at p, or kEof just past the end, and the loop then advances p.
  // A state that wants its successor to see the same character does --p first. At the end of input
  // this also keeps the loop going, so the next state still gets to handle kEof.
  Status run(State state) {
    for (std::ptrdiff_t p = 0;; ++p) {
      const int c = at(p);
      switch (state) {
        case State::scheme_start:
          if (is_alpha(c)) {
            buffer += lower(char(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p;
          }
          break;
        case State::scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(char(c));
          } else if (c == ':') {
            url.scheme = std::move(buffer);
            // A moved-from string has unspecified contents, so it is cleared before it is used
            // again.
            buffer.clear();
            if (url.scheme == "file") {
              state = State::file;
            } else if (special() && base && base->scheme == url.scheme) {
              state = State::special_relative_or_authority;
            } else if (special()) {
              state = State::special_authority_slashes;
            } else if (at(p + 1) == '/') {
              // The slash after the colon is skipped here. A second one then starts an authority;
              // anything else belongs to the path.
              state = State::path_or_authority;
              ++p;
            } else {
              url.opaque_path = true;
              state = State::opaque_path;
            }
          } else {
            buffer.clear();
            state = State::no_scheme;
            // What looked like a scheme has no colon, as in "foo/bar", so start over: the loop's
            // ++p brings p back to 0.
            p = -1;
          }
          break;
        case State::no_scheme:
          if (!base || (base->opaque_path && c != '#'))
            return fail(ErrorKind::invalid_argument, "relative URL without a base");
          // An opaque base has no segments to resolve against, so a fragment is the only relative
          // form it accepts.
          if (base->opaque_path && c == '#') {
            url.scheme = base->scheme;
            url.path = base->path;
            url.opaque_path = true;
            url.query = base->query;
            url.fragment = "";
            state = State::fragment;
          } else {
            state = base->scheme != "file" ? State::relative : State::file;
            --p;
          }
          break;
        // A special scheme equal to the base's but without "//" is still relative: "http:c"
        // against an http base resolves like "c".
        case State::special_relative_or_authority:
          if (c == '/' && at(p + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++p;
          } else {
            state = State::relative;
            --p;
          }
          break;
        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p;
          }
          break;
        // Empty input keeps the base's path and query, "?" replaces the query, and "#" keeps both
        // and adds a fragment.
        case State::relative:
          url.scheme = base->scheme;
          if (c == '/' || (special() && c == '\\')) {
            state = State::relative_slash;
          } else {
            copy_authority(*base);
            path = path_segments(*base);
            url.query = base->query;
            if (!start_query_or_fragment(c, state) && c != kEof) {
              // Real path text replaces the query and the last base segment: "c" against "/a/b"
              // gives "/a/c".
              url.query.reset();
              shorten(path, url.scheme);
              state = State::path;
              --p;
            }
          }
          break;
        case State::relative_slash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            copy_authority(*base);
            state = State::path;
            --p;
          }
          break;
        // Special schemes tolerate a wrong number of slashes: "http:host" and "http:/host" both
        // reach the authority.
        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          if (c == '/' && at(p + 1) == '/')
            ++p;
          else
            --p;
          break;
        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p;
          }
          break;
        case State::authority:
          if (c == '@') {
            // An earlier '@' turns out to be part of the credentials, so it is put back in escaped
            // form: "a@b@host" has the user name "a%40b".
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (unsigned char ch : buffer) {
              // Only the first ':' separates the name from the password; later ones are encoded
              // into the password.
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              append_encoded(password_token_seen ? url.password : url.username, ch, EncodeSet::userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty())
              return fail(ErrorKind::invalid_argument, "credentials without a host");
            p -= std::ptrdiff_t(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += char(c);
          }
          break;
        case State::host:
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(ErrorKind::invalid_argument, "missing host");
            url.host = ROVU_TRY(parse_host(buffer, !special()));
            buffer.clear();
            state = State::port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p;
            if (special() && buffer.empty()) return fail(ErrorKind::invalid_argument, "missing host");
            url.host = ROVU_TRY(parse_host(buffer, !special()));
            buffer.clear();
            state = State::path_start;
          } else {
            // Colons between brackets belong to an IPv6 address and must not start the port.
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += char(c);
          }
          break;
        case State::port:
          if (is_digit(c)) {
            buffer += char(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            // No digits after the colon is allowed and leaves the port unset.
            if (!buffer.empty()) {
              uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + uint32_t(d - '0');
                // Checked after every digit, so a long run of digits cannot overflow port.
                if (port > 65535) return fail(ErrorKind::invalid_argument, "port out of range");
              }
              if (default_port(url.scheme) == port)
                url.port.reset();
              else
                url.port = uint16_t(port);
              buffer.clear();
            }
            state = State::path_start;
            --p;
          } else {
            return fail(ErrorKind::invalid_argument, "invalid port");
          }
          break;
        case State::file:
          url.scheme = "file";
          url.host = "";
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base && base->scheme == "file") {
            url.host = base->host;
            path = path_segments(*base);
            url.query = base->query;
            if (!start_query_or_fragment(c, state) && c != kEof) {
              url.query.reset();
              // A drive letter in the input makes the path absolute, so the whole base path is
              // dropped rather than just its last segment.
              if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)))
                shorten(path, url.scheme);
              else
                path.clear();
              state = State::path;
              --p;
            }
          } else {
            state = State::path;
            --p;
          }
          break;
        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base && base->scheme == "file") {
              url.host = base->host;
              auto base_path = path_segments(*base);
              if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)) &&
                  !base_path.empty() && normalized_windows_drive_letter(base_path[0]))
                path.push_back(base_path[0]);
            }
            state = State::path;
            --p;
          }
          break;
        case State::file_host:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (windows_drive_letter(buffer)) {
              state = State::path;
            } else if (buffer.empty()) {
              url.host = "";
              state = State::path_start;
            } else {
              std::string host = ROVU_TRY(parse_host(buffer, !special()));
              // "localhost" and an empty host mean the same in a file URL and are stored alike.
              if (host == "localhost") host.clear();
              url.host = std::move(host);
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer += char(c);
          }
          break;
        case State::path_start:
          // Special URLs always enter the path state and so get at least "/". Others may end here
          // with an empty path.
          if (special()) {
            state = State::path;
            if (c != '/' && c != '\\') --p;
          } else if (!start_query_or_fragment(c, state) && c != kEof) {
            state = State::path;
            if (c != '/') --p;
          }
          break;
        case State::path:
          if (c == kEof || c == '/' || (special() && c == '\\') ||
              (!path_override && (c == '?' || c == '#'))) {
            const bool slash = c == '/' || (special() && c == '\\');
            if (double_dot(buffer)) {
              shorten(path, url.scheme);
              // Without a slash after it, ".." ends the path. The empty segment keeps the trailing
              // slash: "/a/b/.." gives "/a/".
              if (!slash) path.emplace_back();
            } else if (single_dot(buffer) && !slash) {
              path.emplace_back();
            } else if (!single_dot(buffer)) {
              // Rewrites "C|" as "C:", the form that shorten() and path_segments() users test for.
              if (url.scheme == "file" && path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
              path.push_back(buffer);
            }
            buffer.clear();
            if (!path_override) start_query_or_fragment(c, state);
          } else {
            append_encoded(buffer, (unsigned char)c, EncodeSet::path);
          }
          break;
        case State::opaque_path:
          if (!start_query_or_fragment(c, state) && c != kEof) {
            // An opaque path is written straight to url.path, without segments or dot handling.
            append_encoded(url.path, (unsigned char)c, EncodeSet::c0);
          }
          break;
        case State::query:
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != kEof) {
            append_encoded(*url.query, (unsigned char)c,
                           special() ? EncodeSet::special_query : EncodeSet::query);
          }
          break;
        case State::fragment:
          if (c != kEof) append_encoded(*url.fragment, (unsigned char)c, EncodeSet::fragment);
          break;
      }
      // Stops once kEof has been handled and no state has stepped back.
      if (p >= std::ptrdiff_t(input.size())) break;
    }
    // An opaque path is already in url.path and must not be overwritten by the empty segment list.
    if (!url.opaque_path) {
      url.path.clear();
      for (const auto& segment : path) {
        url.path += '/';
        url.path += segment;
      }
    }
    return {};
  }
};

bool c0_or_space(unsigned char c) {
  return c <= 0x20;
}

// The standard drops every tab and newline from its input.
std::string without_tabs_and_newlines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in)
    if (ch != '\t' && ch != '\n' && ch != '\r') out += ch;
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  // The limit applies to the raw input, before trimming.
  if (input.size() > kMaxUrlLength) return fail(ErrorKind::resource_exhausted, "URL too long");
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  Parser parser{.input = without_tabs_and_newlines(input), .base = base, .url = {}, .path = {}, .buffer = {}};
  ROVU_TRY(parser.run(State::scheme_start));
  return std::move(parser.url);
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path starting with "//" would be read back as an authority. The "/."
    // prevents that and disappears on parsing: path "//a" prints as "x:/.//a".
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// An empty query gives an empty string here, although href() still prints its '?'. hash() treats
// the fragment in the same way.
std::string Url::search() const {
  return query && !query->empty() ? "?" + *query : "";
}
std::string Url::hash() const {
  return fragment && !fragment->empty() ? "#" + *fragment : "";
}

std::string Url::origin() const {
  // These are the special schemes without "file", which gets "null" like the non-special ones.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

// Cannot fail. Tabs and newlines are encoded here, whereas canonical_search and canonical_hash
// drop them.
Result<std::string> canonical_username(std::string_view value) {
  return encode(value, EncodeSet::userinfo);
}
Result<std::string> canonical_password(std::string_view value) {
  return encode(value, EncodeSet::userinfo);
}
// Parsed as a domain, not as an opaque host, so escapes are decoded and IPv4 forms are rewritten.
Result<std::string> canonical_hostname(std::string_view value) {
  return parse_host(value, false);
}
Result<std::string> canonical_search(std::string_view value) {
  // Removes one leading '?' only; a second one is kept as part of the query.
  if (!value.empty() && value.front() == '?') value.remove_prefix(1);
  return encode(without_tabs_and_newlines(value), EncodeSet::special_query);
}
Result<std::string> canonical_hash(std::string_view value) {
  if (!value.empty() && value.front() == '#') value.remove_prefix(1);
  return encode(without_tabs_and_newlines(value), EncodeSet::fragment);
}
Result<std::string> canonical_special_path(std::string_view value) {
  Url url;
  // The path states look only at the scheme. A special one makes '\\' a separator and guarantees
  // at least "/".
  url.scheme = "https";
  url.host = "example.com";
  Parser parser{.input = {}, .base = nullptr, .url = std::move(url), .path = {}, .buffer = {}};
  // Makes '?' and '#' ordinary path characters that get escaped: "/a/../b?c" becomes "/b%3Fc".
  parser.path_override = true;
  parser.input = without_tabs_and_newlines(value);
  ROVU_TRY(parser.run(State::path_start));
  return parser.url.path;
}
Result<std::string> canonical_opaque_path(std::string_view value) {
  // The made-up scheme is not special, so text without a leading '/' reaches the opaque path
  // state.
  Url url = ROVU_TRY(parse_url("x:" + std::string(value)));
  return url.path;
}

}  // namespace rovuvirod::common
