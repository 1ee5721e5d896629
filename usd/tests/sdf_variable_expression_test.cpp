#include "rovuvirod/usd/sdf/variable_expression.h"

#include <gtest/gtest.h>

#include <string>

namespace rovuvirod::usd::sdf {
namespace {

using VT = vt::ValueType;
using vt::Value;

std::string bq(std::string_view body) {
  return "`" + std::string(body) + "`";
}

// "value: <text>", "none", or the errors joined by " | ".
std::string outcome(const VariableExpressionResult& r) {
  if (!r.errors.empty()) {
    std::string out;
    for (const auto& e : r.errors) out += (out.empty() ? "" : " | ") + e;
    return out;
  }
  return r.value ? "value: " + *r.value : "none";
}

std::string eval(std::string_view body, const vt::Dictionary& vars = {}) {
  return outcome(evaluate_variable_expression(bq(body), vars));
}

vt::Dictionary variables() {
  vt::Dictionary d;
  d.insert("A", Value::make<VT::String>("x"));
  d.insert("N", Value::make<VT::Int>(3));
  d.insert("B", Value::make<VT::Bool>(true));
  d.insert("L", Value::make<VT::StringVec>(std::vector<std::string>{"a", "bc"}));
  d.insert("E", Value::make<VT::StringVec>());
  d.insert("I", Value::make<VT::IntVec>(std::vector<int32_t>{1, 2}));
  d.insert("D", Value::make<VT::Double>(1.5));
  d.insert("Z", Value::make<VT::None>());
  d.insert("X", Value::make<VT::String>(bq("'${A}-nested'")));
  d.insert("BAD", Value::make<VT::String>(bq("foo(")));
  return d;
}

TEST(VariableExpressionSyntax, ParseFailuresHaveTheirTexts) {
  struct Case {
    std::string_view body, message;
  } cases[] = {
      {"a", "Unexpected identifier 'a'"},
      {" ", "Unexpected end of input"},
      {"'${1A}'", "Variables must be a C identifier"},
      {"'${A B}'", "Variables must be a C identifier"},
      {"'${}'", "Variables must be a C identifier"},
      {"'${A'", "Missing ending '}'"},
      {"${1}", "Unexpected character '${'"},
      {"${A", "Unexpected character '${A'"},
      {"$", "Unexpected character '$'"},
      {"-", "Unexpected character '-'"},
      {"[[1]]", "Unexpected token: LBracket"},
      {"[1, 2,]", "Unexpected token: RBracket"},
      {"[1 2]", "Expected ',' or ']' in list, got Integer(\"2\")"},
      {"[1", "Missing ending ']'"},
      {"len(1", "Missing ending ')'"},
      {"len(1 2)", "Expected ',' or ')' in function call, got Integer(\"2\")"},
      {"len(1,)", "Unexpected token: RParen"},
      {"len()", "Function 'len' does not take 0 arguments."},
      {"if(true)", "Function 'if' does not take 1 arguments."},
      {"and(true)", "Function 'and' requires at least 2 arguments."},
      {"defined()", "Function 'defined' requires at least 1 arguments."},
      {"eq(1, 2, 3)", "Function 'eq' does not take 3 arguments."},
      {"foo(1)", "Unknown function foo"},
      {"1 2", "Unexpected token after expression: Integer(\"2\")"},
      {"12ab", "Unexpected token after expression: Identifier(\"ab\")"},
      {"1.5", "Unexpected character '.'"},
      {"1\r2", "Unexpected character '\r'"},
      {"\xC3\xA9", "Unexpected character '\xC3\xA9'"},
      {"TRUE", "Unexpected identifier 'TRUE'"},
      {"trueValue", "Unexpected identifier 'trueValue'"},
      {"(1)", "Unexpected token: LParen"},
      {"'abc", "Unexpected character ''abc'"},
      {"'a\\\nb'", "Unexpected character ''a\\'"},
      {"9223372036854775808", "Integer 9223372036854775808 out of range."},
  };
  for (const Case& c : cases) {
    auto r = expr::parse(bq(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
    EXPECT_EQ(r.error().kind, common::ErrorKind::invalid_argument) << c.body;
  }
  ASSERT_TRUE(expr::parse(bq("-9223372036854775808")));
  ASSERT_TRUE(expr::parse(bq("True")));
  ASSERT_TRUE(expr::parse(bq("none")));
}

TEST(VariableExpressionSyntax, StringLiteralsSplitIntoTextAndVariables) {
  auto r = expr::parse(R"(`"a\${b}${C}\n$"`)");
  ASSERT_TRUE(r) << r.error().message;
  const auto& parts = std::get<expr::StringNode>(r->v).parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (expr::StringPart{false, "a${b}"}));
  EXPECT_EQ(parts[1], (expr::StringPart{true, "C"}));
  EXPECT_EQ(parts[2], (expr::StringPart{false, "\n$"}));
  EXPECT_TRUE(std::get<expr::StringNode>(expr::parse(bq("''"))->v).parts.empty());
}

TEST(VariableExpressionEvaluation, ValuesAndErrorsOfThePartsTables) {
  const vt::Dictionary vars = variables();
  struct Case {
    std::string_view body, outcome;
  } cases[] = {
      {"'${A}_${Q}'", "value: x_Q"},
      {"${Q}", "No value for variable 'Q'"},
      {"${A}", "value: x"},
      {"'${Z}y'", "value: y"},
      {"'${N}'", "String value required for substituting variable 'N', got int."},
      {"${X}", "value: x-nested"},
      {"${BAD}", "Unknown function foo (in variable 'BAD')"},
      {"${D}", "Variable 'D' has unsupported type Double"},
      {"if(defined('D'), 'yes')", "value: yes"},
      {"[1, 'a']", "Unexpected value of type string in list at element 1"},
      {"[None, 1]", "Unexpected value of type None in list at element 0"},
      {"if(true, 'a', 1)", "if: if-value and else-value must evaluate to the same type or None."},
      {"if(false, 'a')", "none"},
      {"if(true, 'a', [])", "if: if-value and else-value must evaluate to the same type or None."},
      {"if(1, 'a')", "if: Condition must be a boolean value"},
      {"if(eq(None, None), 'y', 'n')", "value: y"},
      {"lt(None, None)", "lt: Comparison operation not supported for None"},
      {"eq([1], [1])", "eq: Unsupported type for comparison"},
      {"eq(1, '1')", "eq: Cannot compare values of type int and string"},
      {"if(eq(${N}, 3), 'three')", "value: three"},
      {"if(lt('ab', 'abc'), 'shorter')", "value: shorter"},
      {"if(gt(true, false), 'yes')", "value: yes"},
      {"at('h\xC3\xA9llo', -4)", "value: \xC3\xA9"},
      {"at([], 0)", "at: Index out of range"},
      {"at('abc', '0')", "at: Index must be an integer"},
      {"at(${L}, -1)", "value: bc"},
      {"at(1, 0)", "at: Only supported for lists or strings"},
      {"if(and(false, 1), 'y', 'n')", "value: n"},
      {"and(1, false)", "and: Invalid type int for argument 0"},
      {"if(or(true, 1), 'y')", "value: y"},
      {"not(1)", "not: Invalid type int for argument"},
      {"len('ab')", "Expression evaluated to 'int' but expected 'string'"},
      {"len(None)", "len: Unsupported type"},
      {"if(eq(len(${E}), 0), 'empty')", "value: empty"},
      {"if(contains(${L}, 'bc'), 'y')", "value: y"},
      {"if(contains('abc', ''), 'y')", "value: y"},
      {"if(contains([], 1), 'y', 'n')", "value: n"},
      {"contains(${L}, 1)", "contains: Invalid search value"},
      {"contains(1, 1)", "contains: Value to search must be a list or string"},
      {"if(contains(${I}, 2), 'y')", "value: y"},
      {"if(matches_regex(${L}, '^b'), 'y')", "value: y"},
      {"if(matches_regex(${E}, '('), 'y', 'n')", "matches_regex: Invalid match pattern: missing ): ("},
      {"matches_regex(1, 'a')", "matches_regex: Value to search must be string[] or string"},
      {"matches_regex('a', 1)", "matches_regex: Pattern to match must be a string"},
      {"defined(1)", "defined: Invalid type int for argument 0"},
      {"eq(${Q}, ${R})", "No value for variable 'Q' | No value for variable 'R'"},
      {"[${Q}, 1, 'a']", "No value for variable 'Q' | Unexpected value of type string in list at element 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.body, vars), c.outcome) << c.body;
}

TEST(VariableExpressionEvaluation, PlainTextsAndUsedVariables) {
  const vt::Dictionary vars = variables();
  EXPECT_EQ(outcome(evaluate_variable_expression("``", vars)), "value: ``");
  EXPECT_EQ(outcome(evaluate_variable_expression("a.usda", vars)), "value: a.usda");
  auto r = evaluate_variable_expression(bq("if(defined('N', 'nope'), '${A}')"), vars);
  EXPECT_EQ(outcome(r), "none");
  EXPECT_EQ(r.used_variables, (std::set<std::string>{"A", "N", "nope"}));  // both branches run
  auto parse_failure = evaluate_variable_expression(bq("${"), vars);
  EXPECT_EQ(parse_failure.errors.size(), 1u);
  EXPECT_TRUE(parse_failure.used_variables.empty());
}

TEST(VariableExpressionEvaluation, CyclesAndDepthAreErrors) {
  vt::Dictionary cycle;
  cycle.insert("A", Value::make<VT::String>(bq("${B}")));
  cycle.insert("B", Value::make<VT::String>(bq("${A}")));
  auto r = evaluate_variable_expression(bq("${A}"), cycle);
  EXPECT_EQ(outcome(r), "Encountered circular variable substitutions: ['A', 'B', 'A']");
  EXPECT_EQ(r.used_variables, (std::set<std::string>{"A", "B"}));

  // A chain of variables longer than the substitution bound.
  vt::Dictionary chain;
  for (int i = 0; i < 100; ++i)
    chain.insert("V" + std::to_string(i), Value::make<VT::String>(bq("${V" + std::to_string(i + 1) + "}")));
  chain.insert("V100", Value::make<VT::String>("end"));
  EXPECT_EQ(eval("${V0}", chain), "Variable substitutions nest deeper than 32 levels at variable 'V32'");
  EXPECT_EQ(eval("${V70}", chain), "value: end");

  // Calls nested 10^5 deep end in an error, not in the stack's end.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "not(";
  EXPECT_EQ(eval(deep), "Expression nested deeper than 64 levels");
  std::string lists = "len(" + std::string(100000, '[');
  EXPECT_EQ(eval(lists), "Unexpected token: LBracket");

  // Substituted trees nest too: the whole evaluation stays within its depth.
  auto nested_chain = [](int variables, int levels) {
    vt::Dictionary d;
    for (int i = 0; i < variables; ++i) {
      std::string body;
      for (int k = 0; k < levels; ++k) body += "if(true, ";
      body += "${W" + std::to_string(i + 1) + "}" + std::string(levels, ')');
      d.insert("W" + std::to_string(i), Value::make<VT::String>(bq(body)));
    }
    d.insert("W" + std::to_string(variables), Value::make<VT::String>("leaf"));
    return d;
  };
  EXPECT_EQ(eval("${W0}", nested_chain(4, 20)), "value: leaf");
  EXPECT_EQ(eval("${W0}", nested_chain(31, 63)), "Expression evaluation nests deeper than 128 levels");
}

TEST(VariableExpressionEvaluation, WorkIsBounded) {
  // Each level doubles the work of the next: 2^30 substitutions unless stopped.
  vt::Dictionary doubling;
  for (int i = 0; i < 30; ++i) {
    const std::string next = "${L" + std::to_string(i + 1) + "}";
    doubling.insert("L" + std::to_string(i), Value::make<VT::String>(bq("'" + next + next + "'")));
  }
  doubling.insert("L30", Value::make<VT::String>("ab"));
  const std::string out = eval("${L0}", doubling);
  EXPECT_TRUE(out == "Expression evaluation makes more than 16777216 bytes of values" ||
              out == "Expression evaluation takes more than 1000000 steps")
      << out;

  // Patterns run in linear time: a backtracking engine would not finish this.
  vt::Dictionary text;
  text.insert("T", Value::make<VT::String>(std::string(100000, 'a')));
  EXPECT_EQ(eval("if(matches_regex(${T}, '^(a+)+b$'), 'y', 'n')", text), "value: n");
}

}  // namespace
}  // namespace rovuvirod::usd::sdf
