// Variable expressions: parsing and evaluating any text against variables
// that the same input defines never crashes, always ends (nesting, cycles and
// work are bounded) and gives either a text or errors, never both.
//
// Input: the expression on the first line, then "NAME=text" lines, each a
// string variable (a backquoted text is itself an expression). A few
// variables of other kinds are always present.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rovuvirod/usd/sdf/variable_expression.h"

using namespace rovuvirod::usd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view expression = input.substr(0, eol);
  vt::Dictionary vars;
  vars.insert("INT", vt::Value::make<vt::ValueType::Int>(7));
  vars.insert("LIST", vt::Value::make<vt::ValueType::StringVec>(std::vector<std::string>{"a", "b"}));
  vars.insert("FLAG", vt::Value::make<vt::ValueType::Bool>(true));
  vars.insert("REAL", vt::Value::make<vt::ValueType::Double>(0.5));
  for (std::string_view rest = eol == std::string_view::npos ? "" : input.substr(eol + 1); !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    vars.insert(std::string(line.substr(0, eq)), vt::Value::make<vt::ValueType::String>(line.substr(eq + 1)));
  }
  const auto result = sdf::evaluate_variable_expression(expression, vars);
  if (!result.errors.empty() && result.value) std::abort();
  if (!sdf::is_variable_expression(expression) && (!result.value || *result.value != expression))
    std::abort();
  const auto again = sdf::evaluate_variable_expression(expression, vars);
  if (again.errors != result.errors || again.value != result.value) std::abort();
  return 0;
}
