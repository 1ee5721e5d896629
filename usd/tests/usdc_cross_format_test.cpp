// Every text fixture through both formats: text -> layer -> binary -> layer
// -> text and binary again. The specs, fields and values survive, the text
// comes out the same, and the second binary write gives the same bytes.
// Values the binary format has no type for (heterogeneous lists, which
// splines hold) are refused by the writer and left out of the chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "layer_compare.h"
#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/usdc/crate.h"

namespace rovuvirod::usd {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> text_fixtures() {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(ROVUVIROD_TEST_DATA) / "usda"))
    if (e.is_regular_file() && e.path().extension() == ".usda") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a value holds a heterogeneous list (splines do), which the binary
// format has no type for.
bool holds_value_vec(const vt::Value& v) {
  if (v.is<vt::ValueType::ValueVec>()) return true;
  if (const auto* d = v.get<vt::ValueType::Dictionary>())
    return std::any_of(d->begin(), d->end(), [](const auto& e) { return holds_value_vec(e.second); });
  if (const auto* t = v.get<vt::ValueType::TimeSamples>())
    return std::any_of(t->begin(), t->end(), [](const auto& s) { return holds_value_vec(s.value); });
  return false;
}

// Takes out the fields the binary format cannot hold; each must be refused
// with the writer's message.
void take_out_unencodable(sdf::Data& layer) {
  for (const auto& path : layer.spec_paths()) {
    auto names = layer.list_fields(path);
    for (const auto& name : *names) {
      vt::Value value = layer.require_field(path, name)->get();
      if (!holds_value_vec(value)) continue;
      sdf::Data alone;
      alone.create_spec(path, *layer.spec_type(path));
      alone.set_field(path, name, value);
      auto refused = usdc::write_to_buffer(alone);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().display(),
                "cannot encode: Value::ValueVec cannot be serialized to USDC (the binary format lacks a "
                "heterogeneous-array type)");
      layer.erase_field(path, name);
    }
  }
}

std::vector<uint8_t> bytes_of(const ar::AssetBytes& a) {
  auto v = a.view();
  return {v.begin(), v.end()};
}

TEST(CrossFormat, EveryTextFixtureSurvivesTheBinaryFormat) {
  auto files = text_fixtures();
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = usda::parse_layer(text.str());
    ASSERT_TRUE(parsed) << parsed.error().display();
    take_out_unencodable(*parsed);
    auto first = usdc::write_to_buffer(*parsed);
    ASSERT_TRUE(first) << test::error_chain(first.error());
    auto read = usdc::read_crate(ar::AssetBytes(bytes_of(first->bytes)));
    ASSERT_TRUE(read) << test::error_chain(read.error());
    test::expect_same_layer(*parsed, **read);
    auto text_before = usda::write_to_bytes(*parsed);
    auto text_after = usda::write_to_bytes(**read);
    ASSERT_TRUE(text_before && text_after);
    EXPECT_EQ(*text_before, *text_after);
    auto second = usdc::write_to_buffer(**read);
    ASSERT_TRUE(second);
    EXPECT_EQ(bytes_of(first->bytes), bytes_of(second->bytes));
  }
}

}  // namespace
}  // namespace rovuvirod::usd
