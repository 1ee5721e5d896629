// Our binary output read by an independent script written from the file
// layout alone (Python with Debian's LZ4 module).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/usd/usdc/crate.h"

namespace rovuvirod::usd::usdc {
namespace {

using sdf::Path;
using vt::Value;
using VT = vt::ValueType;

// Elements are joined by bare commas with no spaces, because the text is compared byte for byte
// with what the script prints. An empty vector gives [].
template <class T>
std::string json_list(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

TEST(BinaryLayout, AnIndependentReaderSeesWhatWeWrote) {
  const std::string python = test_support::find_python3();
  // Without a python3 to run, the test returns here and passes with nothing compared.
  if (python.empty()) return;
  auto token = [](const char* s) { return tf::Token::from_str(s); };
  std::vector<int32_t> ints(20);
  std::vector<int64_t> ints64(20);
  // The 32-bit values run from -50 to 311 with growing steps. The 64-bit ones go 0, 34359738367,
  // 68719476734, -3 and so on, so neighbours differ by more than 32 bits can hold. Writing
  // int64_t{1} keeps the shift from being done in a 32-bit int.
  for (int i = 0; i < 20; ++i) {
    ints[i] = i * i - 50;
    ints64[i] = (int64_t{1} << 35) * (i % 3) - i;
  }
  // b goes in before a while the expected JSON has a first, so insertion order must not show in
  // the output.
  vt::Dictionary dict;
  dict.insert("b", Value::make<VT::String>("s"));
  dict.insert("a", Value::make<VT::Int>(1));
  // json is the exact text the script must print for value. An enum prints as its number, so
  // Uniform is 1, and whole floating-point numbers keep their ".0".
  struct Field {
    const char* name;
    Value value;
    std::string json;
  } fields[] = {
      {"bool", Value::make<VT::Bool>(true), "true"},
      {"int", Value::make<VT::Int>(-3), "-3"},
      {"uint", Value::make<VT::Uint>(7u), "7"},
      {"int64", Value::make<VT::Int64>(int64_t{-5}), "-5"},
      {"half", Value::make<VT::Half>(gf::Half::from_bits(0x3C00)), "1.0"},
      {"float", Value::make<VT::Float>(1.5f), "1.5"},
      {"double", Value::make<VT::Double>(0.25), "0.25"},
      {"timeCode", Value::make<VT::TimeCode>(vt::TimeCode{24}), "24.0"},
      {"string", Value::make<VT::String>("hi"), "\"hi\""},
      {"token", Value::make<VT::Token>(token("tok")), "\"tok\""},
      {"asset", Value::make<VT::AssetPath>(vt::AssetPath::from_authored("x.usda")), "\"x.usda\""},
      {"ints", Value::make<VT::IntVec>(ints), json_list(ints)},
      {"ints64", Value::make<VT::Int64Vec>(ints64), json_list(ints64)},
      {"floats", Value::make<VT::FloatVec>(std::vector<float>{1.5f, -2.f}), "[1.5,-2.0]"},
      {"doubles", Value::make<VT::DoubleVec>(std::vector<double>{0.5}), "[0.5]"},
      {"points", Value::make<VT::Vec3fVec>(std::vector<gf::Vec3f>{{{1, 2, 3}}}), "[[1.0,2.0,3.0]]"},
      {"strings", Value::make<VT::StringVec>(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\"]"},
      {"tokens", Value::make<VT::TokenVec>(std::vector<tf::Token>{token("p"), token("q")}), "[\"p\",\"q\"]"},
      {"dict", Value::make<VT::Dictionary>(dict), "{\"a\":1,\"b\":\"s\"}"},
      {"samples", Value::make<VT::TimeSamples>(vt::TimeSamples{{1, Value::make<VT::Float>(2.f)}}),
       "[[1.0,2.0]]"},
      {"block", Value::make<VT::ValueBlock>(), "\"ValueBlock\""},
      {"variability", Value::make<VT::Variability>(vt::Variability::Uniform), "1"},
      {"targets", Value::make<VT::PathVec>(std::vector<Path>{Path::from_text_unchecked("/A")}), "[\"/A\"]"},
  };
  sdf::Data d;
  const Path root = Path::absolute_root(), a = Path::from_text_unchecked("/A"),
             x = Path::from_text_unchecked("/A.x"), v = Path::from_text_unchecked("/A{lod=high}");
  d.create_spec(root, sdf::SpecType::PseudoRoot);
  d.set_field(root, "primChildren", Value::make<VT::TokenVec>(std::vector<tf::Token>{token("A")}));
  d.create_spec(a, sdf::SpecType::Prim);
  d.set_field(a, "specifier", Value::make<VT::Specifier>(vt::Specifier::Def));
  // The field set here as propertyChildren is expected back under the name properties.
  d.set_field(a, "propertyChildren", Value::make<VT::TokenVec>(std::vector<tf::Token>{token("x")}));
  // This spec gets no fields, so it adds a spec line and no field line.
  d.create_spec(v, sdf::SpecType::Variant);
  d.create_spec(x, sdf::SpecType::Attribute);
  // The number that ends a spec line is the spec type as the file stores it: 7 for the pseudo
  // root, 6 for a prim, 10 for a variant and 1 for an attribute.
  std::vector<std::string> expected = {"spec / 7",
                                       "field / primChildren [\"A\"]",
                                       "spec /A 6",
                                       "field /A specifier 0",
                                       "field /A properties [\"x\"]",
                                       "spec /A{lod=high} 10",
                                       "spec /A.x 1"};
  for (auto& f : fields) {
    d.set_field(x, f.name, f.value);
    expected.push_back(std::string("field /A.x ") + f.name + " " + f.json);
  }
  std::sort(expected.begin(), expected.end());
  // The version line goes in after the sort, since sorted with the others it would land behind the
  // field and spec lines.
  expected.insert(expected.begin(), "version 0.12.0");

  test_support::TempDir dir;
  ASSERT_TRUE(write_file(d, dir / "layer.usdc"));
  auto run = test_support::run_process(
      {python, std::string(ROVUVIROD_SOURCE_ROOT) + "/usd/tests/crate_layout_check.py",
       (dir / "layer.usdc").string()});
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->ok()) << run->err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < run->out.size();) {
    size_t end = run->out.find('\n', at);
    lines.push_back(run->out.substr(at, end - at));
    at = end + 1;
  }
  // Whole vectors are compared, so an extra, missing or reordered line fails as well as a wrong
  // value.
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace rovuvirod::usd::usdc
