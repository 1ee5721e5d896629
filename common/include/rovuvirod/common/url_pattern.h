// URL patterns after the URL Pattern standard, and a plain wildcard matcher.
//
// A UrlPattern is built from a constructor string without a base URL
// ("https://localhost:3000/*", "https://*-api.dev.example.com/**") or from
// per-component pattern strings. Each component compiles once into a small
// automaton; test() then runs in time linear in the URL's length, without
// backtracking. Named groups (":name"), wildcards ("*"), groups ("{...}")
// and the modifiers "?", "*" and "+" are supported; custom regular-expression
// groups ("(\\d+)") are refused as unsupported, and test() answers yes or no
// without returning the groups.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/common/url.h"

namespace rovuvirod::common {

// The eight components, in the standard's order.
enum class UrlComponent : uint8_t { protocol, username, password, hostname, port, pathname, search, hash };
inline constexpr std::size_t kUrlComponentCount = 8;

// Per-component pattern strings; an absent component matches anything ("*").
struct UrlPatternInit {
  std::array<std::optional<std::string>, kUrlComponentCount> components;

  std::optional<std::string>& operator[](UrlComponent c) { return components[std::size_t(c)]; }
  const std::optional<std::string>& operator[](UrlComponent c) const { return components[std::size_t(c)]; }
};

class UrlPattern {
 public:
  // Splits a constructor string into its components (the standard's
  // constructor string parser); a relative string is refused.
  static Result<UrlPatternInit> split_constructor_string(std::string_view pattern);

  static Result<UrlPattern> parse(std::string_view pattern);
  static Result<UrlPattern> compile(const UrlPatternInit& init);

  // Whether the URL text parses and every component matches.
  bool test(std::string_view url) const;
  bool test(const Url& url) const;

  // The component's pattern text as given ("*" when absent).
  const std::string& component_text(UrlComponent c) const { return texts_[std::size_t(c)]; }

  UrlPattern(UrlPattern&&) noexcept;
  UrlPattern& operator=(UrlPattern&&) noexcept;
  UrlPattern(const UrlPattern&);
  UrlPattern& operator=(const UrlPattern&);
  ~UrlPattern();

  struct Program;  // a compiled component

 private:
  UrlPattern();
  std::array<std::string, kUrlComponentCount> texts_;
  std::array<std::shared_ptr<const Program>, kUrlComponentCount> programs_;
};

// A whole-text wildcard pattern: "*" matches any run of bytes (also none and
// "/"), "?" one byte, "[abc]" or "[a-z]" one byte of the class, "[!...]" one
// byte outside it ("[^...]" is a class holding "^": only "!" inverts); every
// other byte matches itself, case-sensitively. A "[" without its "]" does
// not compile.
class WildcardPattern {
 public:
  static Result<WildcardPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  explicit WildcardPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace rovuvirod::common
