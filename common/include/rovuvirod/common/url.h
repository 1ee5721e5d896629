// A WHATWG URL parser, the subset this system needs.
//
// Parses absolute and relative URLs of special schemes (http, https, ws, wss,
// ftp, file) and of any other scheme (opaque hosts, opaque paths), with the
// standard's IPv4 and IPv6 host forms, dot-segment removal and
// percent-encoding. Domain hosts must be ASCII: internationalised domain
// names (which need IDNA mapping and Punycode) are refused as unsupported.
//
// The input is treated as hostile: it is bounded by kMaxUrlLength, every loop
// advances, and malformed input yields an error, never a crash. Input bytes
// are taken as UTF-8; bytes outside ASCII are percent-encoded as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::common {

inline constexpr std::size_t kMaxUrlLength = 1 << 20;

// A parsed URL. Every member is held in its serialised, canonical form.
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // domain, "1.2.3.4", "[::1]" or opaque host
  std::optional<uint16_t> port;     // absent when it is the scheme's default
  std::string path;                 // "/a/b", or the opaque path when opaque_path
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The accessors of the URL API: "https:", "user", "example.com:8080", ...
  std::string href() const;
  std::string protocol() const { return scheme + ":"; }
  std::string hostname() const { return host.value_or(""); }
  std::string port_text() const { return port ? std::to_string(*port) : ""; }
  std::string search() const;  // "?q" or "" when the query is absent or empty
  std::string hash() const;    // "#f" or "" when the fragment is absent or empty
  // "scheme://host[:port]" for http(s), ws(s) and ftp; "null" otherwise.
  std::string origin() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` against an optional base URL.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

bool is_special_scheme(std::string_view scheme);
// 80, 443, 21 for the special schemes that have one; none otherwise.
std::optional<uint16_t> default_port(std::string_view scheme);

// The standard's component encoders, as the URL API setters apply them.
// Each returns the canonical form of one component or an error.
Result<std::string> canonical_username(std::string_view value);
Result<std::string> canonical_password(std::string_view value);
Result<std::string> canonical_hostname(std::string_view value);  // special-scheme host
Result<std::string> canonical_search(std::string_view value);    // without "?"
Result<std::string> canonical_hash(std::string_view value);      // without "#"
// The path of "https://example.com" with `value` as its pathname.
Result<std::string> canonical_special_path(std::string_view value);
// The opaque path of "<scheme>:" + value.
Result<std::string> canonical_opaque_path(std::string_view value);

}  // namespace rovuvirod::common
