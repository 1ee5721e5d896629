// Path-expression and predicate parsing: never crashes, and printing what
// parsed gives text that parses and prints the same again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovuvirod/usd/path/path_expression.h"

using rovuvirod::usd::sdf::Path;
using rovuvirod::usd::sdf::PathExpression;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PathExpression e = PathExpression::parse(text);
  std::string printed = e.to_text();
  if (e.is_expr()) {
    PathExpression again = PathExpression::parse(printed);
    if (!again.is_expr() || again.to_text() != printed) std::abort();
  } else if (e.is_invalid() && printed != text) {
    std::abort();
  }
  std::string debug;
  e.fmt_debug(debug, true);
  PathExpression anchored = e.make_absolute(Path::from_text_unchecked("/World/A"));
  (void)anchored.to_text();
  (void)PathExpression::complement(e).to_text();
  (void)e.substitute_weaker(PathExpression::everything()).has_relative_paths();
  return 0;
}
