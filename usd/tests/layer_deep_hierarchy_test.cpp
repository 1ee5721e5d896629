// Deep prim chains through every layer format, on threads with small stacks:
// any walk that recurses once per path level crashes here long before the
// chain is deep enough to matter on a full-size stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "layer_compare.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "rovuvirod/usd/usdz/package_format.h"

namespace rovuvirod::usd {
namespace {

using sdf::Path;
using vt::Value;
using VT = vt::ValueType;

// Runs fn to completion on a new thread with a stack of the given size.
void on_stack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  int created = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// A single chain /c/c/.../c of `depth` defined prims; the deepest one holds an
// attribute with a default, the top one a relationship.
std::unique_ptr<sdf::Data> chain(int depth) {
  auto d = std::make_unique<sdf::Data>();
  auto children = Value::make<VT::TokenVec>(std::vector<tf::Token>{tf::Token::from_static("c")});
  d->create_spec(Path::absolute_root(), sdf::SpecType::PseudoRoot);
  d->set_field(Path::absolute_root(), "primChildren", children);
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += "/c";
    Path p = Path::from_text_unchecked(text);
    d->create_spec(p, sdf::SpecType::Prim);
    d->set_field(p, "specifier", Value::make<VT::Specifier>(vt::Specifier::Def));
    if (i + 1 < depth) d->set_field(p, "primChildren", children);
  }
  Path leaf = Path::from_text_unchecked(text);
  d->set_field(leaf, "propertyChildren",
               Value::make<VT::TokenVec>(std::vector<tf::Token>{tf::Token::from_static("x")}));
  // The top prim's relationship targets the end of a second chain with no
  // specs of its own: the binary writer meets that chain's levels through
  // the target alone.
  std::string target;
  for (int i = 0; i < depth; ++i) target += "/t";
  d->set_field(Path::from_text_unchecked("/c"), "propertyChildren",
               Value::make<VT::TokenVec>(std::vector<tf::Token>{tf::Token::from_static("r")}));
  Path r = Path::from_text_unchecked("/c.r");
  d->create_spec(r, sdf::SpecType::Relationship);
  sdf::ListOp<Path> targets;
  targets.is_explicit = true;
  targets.explicit_items = {Path::from_text_unchecked(target)};
  d->set_field(r, "targetPaths", Value::make<VT::PathListOp>(targets));
  Path x = Path::from_text_unchecked(text + ".x");
  d->create_spec(x, sdf::SpecType::Attribute);
  d->set_field(x, "typeName", Value::make<VT::Token>(tf::Token::from_static("double")));
  d->set_field(x, "default", Value::make<VT::Double>(2.5));
  return d;
}

std::vector<uint8_t> bytes_of(const ar::AssetBytes& a) {
  auto v = a.view();
  return {v.begin(), v.end()};
}

// Far past where a walk with one frame per level runs out of this stack.
constexpr int kDeep = 3000;
constexpr size_t kSmallStack = size_t{256} << 10;
// The text formats recurse once per level up to their bound of 256 levels.
// A sanitized build's frames are several times larger (GCC's the most).
#if defined(ROVUVIROD_SANITIZED)
constexpr size_t kTextStack = size_t{16} << 20;
#else
constexpr size_t kTextStack = size_t{2} << 20;
#endif

TEST(DeepHierarchy, BinaryChainWritesReadsAndDropsOnASmallStack) {
  auto layer = chain(kDeep);
  on_stack(kSmallStack, [&] {
    auto written = usdc::write_to_buffer(*layer);
    ASSERT_TRUE(written) << test::error_chain(written.error());
    auto read = usdc::read_crate(ar::AssetBytes(bytes_of(written->bytes)));
    ASSERT_TRUE(read) << test::error_chain(read.error());
    test::expect_same_layer(*layer, **read);
    auto again = usdc::write_to_buffer(**read);
    ASSERT_TRUE(again);
    EXPECT_EQ(bytes_of(written->bytes), bytes_of(again->bytes));
    // Both layers are dropped on the small stack too.
    read->reset();
    layer.reset();
  });
}

TEST(DeepHierarchy, PackagedChainWritesAndReadsOnASmallStack) {
  auto layer = chain(kDeep);
  on_stack(kSmallStack, [&] {
    auto package = usdz::write_to_bytes(*layer);
    ASSERT_TRUE(package) << test::error_chain(package.error());
    auto read = usdz::read_bytes(std::move(*package));
    ASSERT_TRUE(read) << test::error_chain(read.error());
    test::expect_same_layer(*layer, **read);
  });
}

// The text formats bound prim nesting at 256 levels; a chain at the bound
// goes through both ways, and its text (one block per level) reads back to
// the same layer.
TEST(DeepHierarchy, TextChainAtTheNestingBoundRoundTrips) {
  auto layer = chain(256);
  on_stack(kTextStack, [&] {
    auto text = usda::write_to_bytes(*layer);
    ASSERT_TRUE(text) << test::error_chain(text.error());
    auto parsed =
        usda::parse_layer(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->spec_paths(), layer->spec_paths());
    auto again = usda::write_to_bytes(*parsed);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);
  });
  auto over = usda::write_to_bytes(*chain(257));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "cannot encode: prims and variants nest deeper than 256 levels");
}

// The binary format has no nesting bound: a chain far past the text bound
// reads back, and only the text writer refuses it.
TEST(DeepHierarchy, BinaryChainPastTheTextBoundIsRefusedOnlyAsText) {
  auto layer = chain(kDeep);
  auto written = usdc::write_to_buffer(*layer);
  ASSERT_TRUE(written);
  auto read = usdc::read_crate(ar::AssetBytes(bytes_of(written->bytes)));
  ASSERT_TRUE(read);
  on_stack(kTextStack, [&] {
    auto text = usda::write_to_bytes(**read);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(), "cannot encode: prims and variants nest deeper than 256 levels");
  });
}

}  // namespace
}  // namespace rovuvirod::usd
