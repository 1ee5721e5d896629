/*
 * Follows path expressions from text to tree, back to text, and on to compiled evaluation. Parsing
 * yields an expression, nothing, or an invalid value that keeps the input and a message, and the
 * helpers error_of and pattern_of open the last and the first of these. The tables rest on a round
 * trip: a parsed tree is printed, and parsing that print must give an equal tree. Later tests look
 * inside the tree, at its prefixes, components and predicate calls, and then at the
 * simplifications made when expressions are combined, anchored or filled in. One test repeats
 * nearly all of this on a very long chain with a small stack.
 */
#include "rovuvirod/usd/path/path_expression.h"

#include "rovuvirod/usd/path/path_expression_eval.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <string>

namespace rovuvirod::usd::sdf {
namespace {

using PE = PathExpression;

// A text that parses returns a marker with its printed form, so a failed comparison shows what it
// was read as. The input must be kept unchanged inside the invalid expression.
std::string error_of(std::string_view text) {
  PE e = PE::parse(text);
  if (!e.is_invalid()) return "<parsed: " + e.to_text() + ">";
  EXPECT_EQ(e.invalid_text()->text, text);
  return e.invalid_text()->message;
}

// The result refers into the tree that e owns, so e must outlive it; a temporary will do only
// within one full expression. std::get throws if the root is an operator or a reference.
const PathPattern& pattern_of(const PE& e) {
  return std::get<PathPattern>(e.root()->v);
}

// Implied union binds tightest, then "+", then "&", and "-" loosest; equal
// operators group to the left.
TEST(PathExpression, OperatorsGroupByBindingStrength) {
  // The text and its grouped form must give equal trees, and parentheses that agree with the
  // binding are not printed. For "/a - /b + /c" the sum forms first, so the tree is "/a" minus the
  // union of the other two.
  struct Case {
    std::string_view text, grouped, printed;
  } cases[] = {
      {"/a - /b + /c", "/a - (/b + /c)", "/a - /b + /c"},
      {"/a + /b - /c", "(/a + /b) - /c", "/a + /b - /c"},
      {"/a - /b - /c", "(/a - /b) - /c", "/a - /b - /c"},
      {"/a & /b - /c & /d", "(/a & /b) - (/c & /d)", "/a & /b - /c & /d"},
      {"/a + /b & /c", "(/a + /b) & /c", "/a + /b & /c"},
      {"/a /b + /c", "(/a /b) + /c", "/a /b + /c"},
      {"/a + /b /c", "/a + (/b /c)", "/a + /b /c"},
  };
  for (const Case& c : cases) {
    const PE parsed = PE::parse(c.text);
    EXPECT_EQ(parsed, PE::parse(c.grouped)) << c.text;
    EXPECT_EQ(parsed.to_text(), c.printed) << c.text;
  }
  // Explicit groups against the binding stay and print.
  EXPECT_NE(PE::parse("(/a - /b) + /c"), PE::parse("/a - /b + /c"));
  // Here the group changes the meaning, so dropping it in print would make the text parse as a
  // different tree.
  EXPECT_EQ(PE::parse("(/a - /b) + /c").to_text(), "(/a - /b) + /c");
}

TEST(PathExpression, PrintsWhatItParses) {
  // The two columns differ where spacing or grouping is redundant. "(a + b) + c" loses its group,
  // because operators group to the left anyway, while "a + (b + c)" keeps it. Quoted arguments
  // such as "12" and "1e5" keep their quotes, since without them they would be read back as
  // numbers.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"/a", "/a"},
      {"a b c", "a b c"},
      {"a-b", "a - b"},
      {"a + b & c", "a + b & c"},
      {"a & b + c", "a & b + c"},
      {"(a & b) + c", "(a & b) + c"},
      {"a + (b + c)", "a + (b + c)"},
      {"(a + b) + c", "a + b + c"},
      {"~a b", "~a b"},
      {"~(a + b)", "~(a + b)"},
      {"%_", "%_"},
      {"%:x", "%:x"},
      {"%/a/b:x", "%/a/b:x"},
      {"%../a:x", "%../a:x"},
      {"%..:x", "%..:x"},
      {"/", "/"},
      {"//", "//"},
      {"//foo", "//foo"},
      {"/a//", "/a//"},
      {"/a//b", "/a//b"},
      {".", "."},
      {".//", ".//"},
      {".//b", ".//b"},
      {"../../x", "../../x"},
      {"..//x", "..//x"},
      {"foo/bar*", "foo/bar*"},
      {"*", "*"},
      {"{p}", "{p}"},
      {"/a/[b-d!]*", "/a/[b-d!]*"},
      {"/a.b", "/a.b"},
      {"/a.*", "/a.*"},
      {"/a/b*.c", "/a/b*.c"},
      {"/a.b{p}", "/a.b{p}"},
      {"  /a   +   /b  ", "/a + /b"},
      {"/a{isModel}", "/a{isModel}"},
      {"/a{isa:Mesh}", "/a{isa:Mesh}"},
      {"/a{kind(component, strict = true)}", "/a{kind(component, strict=true)}"},
      {"/a{not (a or b)}", "/a{not (a or b)}"},
      {"/a{a and (b or c)}", "/a{a and (b or c)}"},
      {"/a{(a and b) and c}", "/a{a and b and c}"},
      {"/a{a and (b and c)}", "/a{a and (b and c)}"},
      {"/a{a b or c}", "/a{a b or c}"},
      {"/a{f(2.0, 0.5, -3, x, \"true\", \"12\", \"1e5\", \"inf\", \"a b\", \"\", \"q\\\"\")}",
       "/a{f(2.0, 0.5, -3, x, \"true\", \"12\", \"1e5\", \"inf\", \"a b\", \"\", \"q\\\"\")}"},
      {"/a{f:1,x}", "/a{f:1,x}"},
      {"/a{f()}", "/a{f()}"},
      {"/a{(a)or(b)}", "/a{a or b}"},
  };
  for (const auto& c : cases) {
    PE e = PE::parse(c.in);
    // Checked before printing, since an invalid expression prints its input and could pass the
    // next comparison by accident.
    ASSERT_TRUE(e.is_expr()) << c.in << ": " << (e.is_invalid() ? e.invalid_text()->message : "nothing");
    EXPECT_EQ(e.to_text(), c.out) << c.in;
    EXPECT_EQ(PE::parse(e.to_text()), e) << c.in;  // printing and parsing agree
  }
  // Empty text is nothing, not an error; a text made of spaces is an error, as the next test
  // shows.
  EXPECT_TRUE(PE::parse("").is_nothing());
  // An invalid expression prints the text it was given.
  EXPECT_EQ(PE::parse("a)").to_text(), "a)");
}

TEST(PathExpression, ErrorsWithCharacterPositions) {
  // Wraps "a" in n groups, so with 129 of them the innermost "a" is character 130, the position
  // expected below.
  auto nested = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  // Positions count characters from 1. Where the text ends too early, the position is that of the
  // last character: "a +" reports 3, the plus sign. The last case has four bytes but three
  // characters, and reports 3.
  struct Case {
    std::string text;
    std::string_view message;
  } cases[] = {
      {"   ", "Ill-formed path expression <   > at character 3 (' '): expected path expression"},
      {"a)", "Ill-formed path expression <a)> at character 2 (')'): expected end of path expression"},
      {"a +",
       "Ill-formed path expression <a +> at character 3 ('+'): expected path expression after operator"},
      {nested(129), "at character 130 ('a'): expression nesting too deep"},
      {"a(b)", "at character 2 ('('): expected end of path expression"},
      {"~~a", "at character 2 ('~'): expected path expression"},
      {"%_x", "at character 2 ('_'): expected identifier"},
      {"%", "at character 1 ('%'): expected identifier"},
      {"%a:x", "at character 2 ('a'): expected identifier"},
      {"%/a.b:x", "at character 4 ('.'): expected identifier"},
      {"%/", "at character 2 ('/'): expected expression reference path after '/'"},
      {"/a/", "at character 3 ('/'): expected path pattern element after '/'"},
      {"./a", "at character 2 ('/'): expected end of path expression"},
      {"/a/[]", "at character 5 (']'): expected ']' to close bracket class"},
      {"/a/[b", "at character 5 ('b'): expected ']' to close bracket class"},
      {"/a.b.c", "at character 5 ('.'): expected end of path expression"},
      {"/a:b", "at character 3 (':'): expected end of path expression"},
      {"/a.", "at character 3 ('.'): expected property pattern element after '.'"},
      {"(a", "at character 2 ('a'): expected ')' to close expression group"},
      {"( )", "at character 3 (')'): expected path expression after '('"},
      {"/a{p", "at character 4 ('p'): expected '}' to close predicate expression"},
      {"/a{f(a=1, 2)}", "at character 11 ('2'): expected keyword argument after keyword argument"},
      {"/a{f(1 2)}", "at character 8 ('2'): expected ')' to close argument list"},
      {"/a{f:1, 2}", "at character 8 (' '): expected argument value"},
      {"/a{f:}", "at character 6 ('}'): expected argument value"},
      {"/a{}", "at character 4 ('}'): expected predicate function name"},
      {"/a{and}", "at character 4 ('a'): expected predicate function name"},
      {"/a{t (or)}", "at character 7 ('o'): expected predicate function name"},
      {"/a{or:1}", "at character 4 ('o'): expected predicate function name"},
      {"/a{(p}", "at character 6 ('}'): expected ')' to close predicate group"},
      {"/a{f(\"x)}", "at character 9 ('}'): expected '\"' to close string"},
      {"/\xC3\xA9/",
       "at character 3 ('/'): expected path pattern element after '/'"},  // characters, not bytes
  };
  for (const auto& c : cases) {
    std::string m = error_of(c.text);
    // The table mostly gives the end of the message; the next check covers the common start,
    // including the echoed input.
    EXPECT_TRUE(m.ends_with(c.message)) << c.text << "\n got: " << m;
    EXPECT_TRUE(m.starts_with("Ill-formed path expression <" + c.text + "> at character ")) << m;
  }
  // 128 nested groups are the most that parse; the table above holds the failing 129.
  EXPECT_TRUE(PE::parse(nested(128)).is_expr());
  // Prefix "not" counts towards the nesting limit too, though it opens no parenthesis: 127 of them
  // parse, 128 do not.
  auto nots = [](int n) {
    std::string s = "/a{";
    for (int i = 0; i < n; ++i) s += "not ";
    return s + "p}";
  };
  EXPECT_TRUE(PE::parse(nots(127)).is_expr());
  EXPECT_TRUE(error_of(nots(128)).ends_with("expression nesting too deep"));
}

// Runs `work` on a thread whose stack is far too small for a walk that
// recursed once per operator of the expressions below.
void on_small_stack(const std::function<void()>& work) {
  // The stack size has to be set in the attributes before the thread is created; it cannot be
  // chosen afterwards.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // the work travels through the void pointer argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast removes const only to fit the void pointer; the thread casts it back to a const
  // function before calling it.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  // Joining before return keeps the referenced work alive while the thread uses it, and lets the
  // caller's variables be read afterwards. A failed ASSERT inside the work ends the work, not the
  // thread that waits here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Only groups are bounded: a chain of any length (a collection listing
// thousands of paths) parses, and is printed, compared, copied, rebuilt,
// evaluated and freed without recursion.
TEST(PathExpression, LongChainsOfOperators) {
  constexpr int kOperands = 60000;
  // Indexed by i % 4, so the chain opens "P0 + P1 - P2 & P3 P4" and mixes all four binding
  // strengths.
  static constexpr std::string_view kOps[] = {" ", " + ", " - ", " & "};
  std::string text = "P0";
  for (int i = 1; i < kOperands; ++i) {
    text += kOps[i % 4];
    // Every seventh operand is a complemented reference, such as "~%:c7", so the long walks also
    // meet complements and references.
    text += i % 7 == 0 ? "~%:c" + std::to_string(i) : "P" + std::to_string(i);
  }
  std::string predicate = "p";
  // Gives "p or not p and p or not p and p" and so on, ending in "and p" because the last index,
  // 59999, is odd.
  for (int i = 0; i < kOperands; ++i) predicate += i % 2 ? " and p" : " or not p";
  text += " + %_ + /Q{" + predicate + "}";
  on_small_stack([&] {
    const PE e = PE::parse(text);
    // The message is cut to 200 characters because it echoes the whole input.
    ASSERT_TRUE(e.is_expr()) << e.invalid_text()->message.substr(0, 200);
    // The text was built in printed form, with no redundant groups or spaces, so it must come back
    // unchanged.
    EXPECT_EQ(e.to_text(), text);
    const PE copy = e;
    EXPECT_EQ(copy, e);
    // The two trees differ by one operand at the far end of the chain.
    EXPECT_NE(PE::parse(text + " + last"), e);
    std::string changed = text;
    // The last character is "}", so the one before it is the name of the final predicate call.
    // Comparison has to reach the very end to see the change.
    changed[changed.size() - 2] = 'q';  // the last predicate call
    EXPECT_NE(PE::parse(changed), e);
    EXPECT_TRUE(e.contains_references());
    EXPECT_TRUE(e.references_weaker());
    EXPECT_TRUE(e.has_relative_paths());

    const PE anchored = e.make_absolute(Path::from_text_unchecked("/W"));
    // References without a path, such as "%_" and "%:c7", do not count as relative, so they may
    // remain after anchoring.
    EXPECT_FALSE(anchored.has_relative_paths());
    const std::string anchored_text = anchored.to_text();
    EXPECT_TRUE(anchored_text.starts_with("/W/P0 + /W/P1 - /W/P2 & /W/P3 /W/P4"))
        << anchored_text.substr(0, 80);
    const PE substituted = anchored.substitute_weaker(PE::parse("/Weaker"));
    EXPECT_FALSE(substituted.references_weaker());
    // The weaker reference is replaced where it stood, between the long chain and the "/Q"
    // pattern, and the other references are left alone.
    EXPECT_NE(substituted.to_text().find(" + /Weaker + /Q{"), std::string::npos);

    std::string debug;
    e.fmt_debug(debug, false);
    // "-" binds loosest: the chain is a difference of differences, its last
    // operand P59998 & ((P59999 + %_) + /Q{...}).
    EXPECT_TRUE(debug.starts_with("Expr(Op(Difference, Op(Difference, Op(Difference, "))
        << debug.substr(0, 80);
    EXPECT_TRUE(debug.ends_with("args: [] })))))], is_property: false })))))"))
        << debug.substr(debug.size() - 80);

    // Compiled and evaluated: the union of every path and a predicate step.
    std::string paths = "/W/P0";
    // Paths are joined by spaces, hence by implied union, and the numbers end at 59999. That makes
    // "/W/P60000" the first path that must not match.
    for (int i = 1; i < kOperands; ++i) paths += " /W/P" + std::to_string(i);
    path_expr::PredicateLibrary library;
    library.register_predicate(
        "p", std::make_shared<const path_expr::PredicateFunction>([](const std::vector<FnArg>&) {
          // The arguments are ignored, and p holds on "/Q/Yes" alone. There the chain is true from
          // its first p; on "/Q/No" each "not p and p" pair is false, so the whole chain is false.
          return std::make_shared<const path_expr::BoundPredicate>(
              [](const path_expr::ObjectHandle& o) { return o.path.str() == "/Q/Yes"; });
        }));
    const PE listed = PE::parse(paths + " + /Q/*{" + predicate + "}");
    auto evaluator = path_expr::build_evaluator(*listed.root(), library);
    // Guards the arrow operator used on the evaluator in the loop.
    ASSERT_TRUE(evaluator) << evaluator.error().message;
    for (const auto& [path, in] : std::vector<std::pair<std::string_view, bool>>{
             {"/W/P0", true}, {"/W/P59999", true}, {"/W/P60000", false}, {"/Q/Yes", true}, {"/Q/No", false}})
      EXPECT_EQ(evaluator->matches(Path::from_text_unchecked(path), nullptr), in) << path;
  });
}

TEST(PathExpression, Structure) {
  // Leading literal names go into the prefix; components start at the first name with a wildcard.
  EXPECT_EQ(pattern_of(PE::parse("foo/bar*")).prefix.str(), "foo");
  // These expressions are named because the references taken from pattern_of below point into
  // them.
  PE star_e = PE::parse("*"), dd_e = PE::parse("//"), prop_e = PE::parse("/a/b.c:d"),
     wild_e = PE::parse("/a/b*.c"), pred_e = PE::parse("/a.b{p}");
  const PathPattern& star = pattern_of(star_e);
  // A relative pattern without leading names has "." as its prefix, which gives anchoring a path
  // to work on.
  EXPECT_EQ(star.prefix.str(), ".");
  EXPECT_EQ(star.components.size(), 1u);
  const PathPattern& dd = pattern_of(dd_e);
  EXPECT_EQ(dd.prefix.str(), "/");
  ASSERT_EQ(dd.components.size(), 1u);
  EXPECT_TRUE(dd.components[0].is_stretch());
  EXPECT_EQ(PE::parse("//"), PE::everything());
  EXPECT_EQ(pattern_of(PE::parse("../../x")).prefix.str(), "../../x");
  const PathPattern& prop = pattern_of(prop_e);
  // With no wildcard or predicate the whole path fits in the prefix, property included, and no
  // components are left.
  EXPECT_EQ(prop.prefix.str(), "/a/b.c:d");
  EXPECT_TRUE(prop.components.empty());
  EXPECT_TRUE(prop.is_property);
  const PathPattern& wild = pattern_of(wild_e);
  // Once "b*" has ended the prefix, the literal "c" after it must become a component as well,
  // marked as literal.
  EXPECT_EQ(wild.prefix.str(), "/a");
  ASSERT_EQ(wild.components.size(), 2u);
  EXPECT_TRUE(wild.components[1].is_literal);
  EXPECT_TRUE(wild.is_property);
  const PathPattern& pred = pattern_of(pred_e);
  // A predicate belongs to a component, so "b" is not folded into the prefix although it is
  // literal. The index points into pred_exprs.
  EXPECT_EQ(pred.prefix.str(), "/a");
  EXPECT_EQ(pred.components[0].predicate_index, 0u);
  // «a b c» is ((a b) c).
  PE abc = PE::parse("a b c"), mixed = PE::parse("a & b + c");
  const auto& top = std::get<ExprBinary>(abc.root()->v);
  EXPECT_EQ(top.op, PathExpressionOp::ImpliedUnion);
  EXPECT_TRUE(std::holds_alternative<ExprBinary>(top.left->v));
  // The plus binds tighter than the ampersand, so the union sits below the intersection, on its
  // right.
  const auto& inter = std::get<ExprBinary>(mixed.root()->v);
  EXPECT_EQ(inter.op, PathExpressionOp::Intersection);
  EXPECT_EQ(std::get<ExprBinary>(inter.right->v).op, PathExpressionOp::Union);
}

TEST(PathExpression, PredicateArguments) {
  // Returns a copy of the arguments, because the expression that holds them ends with this lambda.
  auto args = [](std::string_view text) {
    PE e = PE::parse(text);
    const auto& p = pattern_of(e);
    return std::get<FnCall>(std::get<PredicateNode>(p.pred_exprs[0].state).v).args;
  };
  auto a =
      args("/a{f(007, -9223372036854775808, 9223372036854775808, 1e3, nan, INF, True, +, \"5\", x=1_000)}");
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0].value, FnArgValue{int64_t{7}});
  EXPECT_EQ(a[1].value, FnArgValue{INT64_MIN});
  // This value is one more than the largest int64_t, so it becomes a double; the negative one
  // before it is exactly INT64_MIN and stays an integer.
  EXPECT_EQ(a[2].value, FnArgValue{9223372036854775808.0});
  EXPECT_EQ(a[3].value, FnArgValue{1000.0});
  EXPECT_TRUE(std::isnan(std::get<double>(a[4].value.v)));
  EXPECT_EQ(a[5].value, FnArgValue{INFINITY});
  // Text that is no recognised number or keyword is kept as a string with its spelling, as with
  // "True", "+" and "1_000".
  EXPECT_EQ(a[6].value, FnArgValue{std::string("True")});
  EXPECT_EQ(a[7].value, FnArgValue{std::string("+")});
  EXPECT_EQ(a[8].value, FnArgValue{std::string("5")});
  EXPECT_EQ(a[9].name, "x");
  EXPECT_EQ(a[9].value, FnArgValue{std::string("1_000")});
  auto kind = [](std::string_view text) {
    PE e = PE::parse(text);
    return std::get<FnCall>(std::get<PredicateNode>(pattern_of(e).pred_exprs[0].state).v).kind;
  };
  EXPECT_EQ(kind("/a{isModel}"), FnCallKind::Bare);
  // Names that merely begin with "not" or "or" are ordinary predicate names; a keyword has to be
  // the whole word.
  EXPECT_EQ(kind("/a{ nothing }"), FnCallKind::Bare);
  EXPECT_EQ(kind("/a{order}"), FnCallKind::Bare);
  EXPECT_EQ(kind("/a{isa:Mesh}"), FnCallKind::Colon);
  // "not" directly before a parenthesis is still the operator, not a call to a function of that
  // name.
  EXPECT_TRUE(std::holds_alternative<PredicateNot>(
      std::get<PredicateNode>(pattern_of(PE::parse("/a{not(a)}")).pred_exprs[0].state).v));
  // Argument equality differs from plain double comparison: 0.0 and -0.0 are different, NaN equals
  // itself, and a bool never equals an integer here.
  EXPECT_EQ(FnArgValue{0.0} == FnArgValue{-0.0}, false);
  EXPECT_EQ(FnArgValue{true} == FnArgValue{int64_t{1}}, false);
  EXPECT_EQ(FnArgValue{NAN} == FnArgValue{NAN}, true);
}

TEST(PathExpression, Algebra) {
  PE a = PE::parse("/a"), b = PE::parse("/b"), inv = PE::parse("a)"), all = PE::everything();
  EXPECT_TRUE(PE::complement(all).is_nothing());
  EXPECT_EQ(PE::complement(PE()), all);
  // For a complement an invalid operand counts as nothing, but the union below hands it back, so
  // its message is not lost.
  EXPECT_EQ(PE::complement(inv), all);
  EXPECT_EQ(PE::complement(PE::complement(a)), a);
  EXPECT_EQ(PE::make_op(PathExpressionOp::Union, PE(), inv), inv);
  EXPECT_TRUE(PE::make_op(PathExpressionOp::Intersection, PE(), a).is_nothing());
  EXPECT_EQ(PE::make_op(PathExpressionOp::Union, a, all), all);
  EXPECT_EQ(PE::make_op(PathExpressionOp::Intersection, all, a), a);
  // Everything minus "/a" is stored as the complement of "/a", so the two forms compare equal.
  EXPECT_EQ(PE::make_op(PathExpressionOp::Difference, all, a), PE::complement(a));
  EXPECT_TRUE(PE::make_op(PathExpressionOp::Difference, a, all).is_nothing());
  EXPECT_EQ(PE::make_op(PathExpressionOp::Difference, a, PE()), a);
  EXPECT_EQ(PE::make_op(PathExpressionOp::Difference, a, b).to_text(), "/a - /b");
  // The operators stay distinct in the tree even though both are unions, as they bind and print
  // differently.
  EXPECT_NE(PE::parse("a b"), PE::parse("a + b"));
  // The message is part of the comparison, not just the text.
  EXPECT_NE(PE::invalid("x", "m1"), PE::invalid("x", "m2"));
  EXPECT_NE(PE::parse("/a{p}"), PE::parse("/a{q}"));

  Path world = Path::from_text_unchecked("/World");
  EXPECT_EQ(pattern_of(PE::parse("foo").make_absolute(world)).prefix.str(), "/World/foo");
  EXPECT_EQ(pattern_of(PE::parse(".").make_absolute(world)).prefix.str(), "/World");
  EXPECT_EQ(PE::parse("%_").make_absolute(world), PE::parse("%_"));
  // The parent of "/World" is the root, so the reference path becomes "/".
  EXPECT_EQ(PE::parse("%..:x").make_absolute(world).to_text(), "%/:x");
  // An anchored operand that becomes Everything is simplified again.
  EXPECT_EQ(PE::parse(".// + a").make_absolute(Path::absolute_root()), all);

  PathPattern with_components = pattern_of(PE::parse("/a/b*"));
  with_components.set_prefix(Path::from_text_unchecked("/a.b"));
  // A prefix followed by components cannot be a property, so the property part is dropped. Without
  // components, as in the next block, it is kept and is_property is set.
  EXPECT_EQ(with_components.prefix.str(), "/a");
  PathPattern bare = pattern_of(PE::parse("/a"));
  bare.set_prefix(Path::from_text_unchecked("/a.b"));
  EXPECT_EQ(bare.prefix.str(), "/a.b");
  EXPECT_TRUE(bare.is_property);

  EXPECT_FALSE(PE::parse("%_").has_relative_paths());
  EXPECT_FALSE(PE::parse("/a//b").has_relative_paths());
  EXPECT_TRUE(PE::parse("a").has_relative_paths());
  EXPECT_TRUE(PE::parse("%../x:y").has_relative_paths());
  EXPECT_TRUE(PE::parse("/a + ~%:x").contains_references());
  EXPECT_FALSE(PE::parse("/a + ~/b").contains_references());

  EXPECT_EQ(PE::parse("%_").substitute_weaker(b), b);
  EXPECT_TRUE(PE::parse("%_").substitute_weaker(PE()).is_nothing());
  EXPECT_EQ(PE::parse("/a + %_").substitute_weaker(b).to_text(), "/a + /b");
  // Only the exact form "%_" is the weaker reference; a reference with a path, or one named with
  // more underscores, stays in place.
  EXPECT_EQ(PE::parse("%/x:_").substitute_weaker(b).to_text(), "%/x:_");
  EXPECT_EQ(PE::parse("%:__").substitute_weaker(b).to_text(), "%:__");

  PE copy = PE::parse("/a/b + %/x:y");
  // The prefix lives in the left operand of the union, and the reference stays valid as long as
  // copy does.
  const Path& prefix = std::get<PathPattern>(std::get<ExprBinary>(copy.root()->v).left->v).prefix;
  int64_t before = prefix.use_count();
  PE second = copy;
  EXPECT_EQ(second, copy);
  // Copying the expression adds one holder of this path record: the new tree has its own Path, and
  // both share the text.
  EXPECT_EQ(prefix.use_count(), before + 1);
}

}  // namespace
}  // namespace rovuvirod::usd::sdf
