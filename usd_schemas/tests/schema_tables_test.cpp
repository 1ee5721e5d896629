// The compiled-in schema tables, as registration turns them into records
// and class prims, dumped to text and compared with the tables as
// published (tests/data/schema_tables.txt).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/usd/schema_registry.h"
#include "rovuvirod/usd_schemas/tables.h"

namespace rovuvirod::usd_schemas::lib {
namespace {

namespace gf = ::rovuvirod::usd::gf;
namespace sdf = ::rovuvirod::usd::sdf;
namespace tf = ::rovuvirod::usd::tf;
namespace vt = ::rovuvirod::usd::vt;
namespace uu = ::rovuvirod::usd::usd;
using VT = vt::ValueType;

// Whole numbers print without a decimal point: 1.0 gives "1" and 0.01 gives "0.01". The bound of
// 1e15 keeps the cast well inside int64_t, and infinities and NaN fail the condition and go to the
// general format.
std::string number(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}
// Floats need their own overload. Widened to double, 0.1f would print as 0.10000000149011612,
// while formatted as a float it prints as 0.1.
std::string number(float v) {
  if (std::trunc(v) == v && std::fabs(v) < 1e15f) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}
template <class V, size_t N>
std::string tuple(const V& v) {
  // N is passed explicitly because the components are reached by index alone; it must match the
  // vector type, as in the calls below.
  std::string out = "(";
  for (size_t i = 0; i < N; ++i) out += (i ? ", " : "") + number(v[i]);
  return out + ")";
}

// Writes the type name and then the content, so equal numbers of different types still differ in
// the dump. get returns null for any other type, so at most one branch applies.
std::string dump_value(const vt::Value& v) {
  std::string out(v.type_name());
  if (const auto* p = v.get<VT::Token>()) return out + " \"" + std::string(p->str()) + "\"";
  if (const auto* p = v.get<VT::String>()) return out + " \"" + *p + "\"";
  if (const auto* p = v.get<VT::Bool>()) return out + (*p ? " true" : " false");
  if (const auto* p = v.get<VT::Int>()) return out + " " + std::to_string(*p);
  if (const auto* p = v.get<VT::Float>()) return out + " " + number(*p);
  if (const auto* p = v.get<VT::Double>()) return out + " " + number(*p);
  if (const auto* p = v.get<VT::Vec2f>()) return out + " " + tuple<gf::Vec2f, 2>(*p);
  if (const auto* p = v.get<VT::Vec3f>()) return out + " " + tuple<gf::Vec3f, 3>(*p);
  // Appends to the string that already holds the type name, so it has to be the last step of a
  // branch. A FloatVec of 1 and 2 becomes "FloatVec [1, 2]".
  auto list = [&](const auto& items, auto&& one) {
    out += " [";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + one(items[i]);
    return out + "]";
  };
  if (const auto* p = v.get<VT::Vec3fVec>())
    return list(*p, [](const gf::Vec3f& e) { return tuple<gf::Vec3f, 3>(e); });
  if (const auto* p = v.get<VT::IntVec>()) return list(*p, [](int32_t e) { return std::to_string(e); });
  if (const auto* p = v.get<VT::Int64Vec>()) return list(*p, [](int64_t e) { return std::to_string(e); });
  if (const auto* p = v.get<VT::FloatVec>()) return list(*p, [](float e) { return number(e); });
  if (const auto* p = v.get<VT::Vec4fVec>())
    return list(*p, [](const gf::Vec4f& e) { return tuple<gf::Vec4f, 4>(e); });
  // A type without a branch shows only its name and a question mark. Its content is then not
  // compared, so a table that starts using such a type needs a branch above.
  return out + " ?";
}

std::string join(const std::vector<tf::Token>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + std::string(names[i].str());
  return out;
}

// One family as registration made it: its schemas in table order with
// their records and every property spec of their class prims, then its
// metadata fields.
std::string dump_family(const uu::SchemaRegistryBuilder& registered, const uu::SchemaFamily& family) {
  std::string out = fmt::format("family {} schemas {} fields {} kinds {}\n", family.name,
                                family.schemas.size(), family.fields.size(), family.kinds.size());
  // The index follows the table and also advances for a schema that was not registered, so one gap
  // does not renumber the lines after it.
  size_t index = 0;
  for (const uu::SchemaSpec& schema : family.schemas) {
    const tf::Token name = tf::Token::from_str(schema.name);
    auto record_it = registered.records.find(name);
    auto schematics_it = registered.schematics.find(name);
    // A missing record becomes a line in the dump, and the loop goes on, so one run shows every
    // difference at once.
    if (record_it == registered.records.end() || schematics_it == registered.schematics.end()) {
      out += fmt::format("schema {} {} not registered\n", index++, schema.name);
      continue;
    }
    const uu::SchemaRecord& record = record_it->second;
    const sdf::Data& specs = schematics_it->second->specs;
    out += fmt::format("schema {} {} kind {} base {} properties {}\n", index++, schema.name,
                       static_cast<int>(record.kind), record.bases.empty() ? "-" : join(record.bases),
                       schema.properties.size());
    std::vector<std::string> info;
    for (const auto& [key, value] : record.plug_info) info.push_back(key + " = " + dump_value(value));
    // Sorted by the finished line, so the order in which the container yields its keys cannot
    // change the dump.
    std::sort(info.begin(), info.end());
    for (const auto& line : info) out += "  plugInfo " + line + "\n";
    if (!record.can_only_apply_to.empty()) out += "  canOnlyApplyTo " + join(record.can_only_apply_to) + "\n";
    if (record.instance_prefix) out += "  prefix " + std::string(record.instance_prefix->str()) + "\n";
    // Each class prim sits at the root under its schema's name, for example "/Mesh", and its
    // properties are looked up beneath that path.
    const sdf::Path prim = sdf::Path::from_text_unchecked("/" + std::string(schema.name));
    // The line appears only if the class prim has the field and it holds a token list op. compose
    // reduces the op to the resulting list of names.
    if (const sdf::SpecData* class_prim = specs.spec(prim))
      if (const vt::Value* api = class_prim->find("apiSchemas"))
        if (const auto* op = api->get<VT::TokenListOp>())
          out += "  apiSchemas " + join(sdf::compose(*op)) + "\n";
    for (const uu::PropertySpec& property : schema.properties) {
      out += "  property " + std::string(property.name);
      // Walks the table but reads the registered spec, so a property lost in registration is
      // written as missing. Dereferencing the appended path relies on the table holding valid
      // property names.
      const sdf::SpecData* spec = specs.spec(*prim.append_property(property.name));
      if (spec == nullptr) {
        out += " missing\n";
        continue;
      }
      if (spec->spec_type() == sdf::SpecType::Relationship) {
        out += " relationship";
      } else if (const vt::Value* type = spec->find("typeName")) {
        out += " " + std::string(type->get<VT::Token>()->str());
      }
      // Only uniform is written out; any other variability leaves no mark. The same goes for the
      // fields below, so a line shows just what the spec holds, in a fixed order.
      if (const vt::Value* var = spec->find("variability");
          var && *var->get<VT::Variability>() == vt::Variability::Uniform)
        out += " uniform";
      if (const vt::Value* v = spec->find("default")) out += " = " + dump_value(*v);
      if (const vt::Value* v = spec->find("allowedTokens"))
        out += " allowed " + join(*v->get<VT::TokenVec>());
      if (const vt::Value* v = spec->find("displayGroup"))
        out += " displayGroup \"" + *v->get<VT::String>() + "\"";
      if (const vt::Value* v = spec->find("displayName"))
        out += " displayName \"" + *v->get<VT::String>() + "\"";
      out += "\n";
    }
  }
  // The definition is looked up by name among all registered families, and the family printed is
  // the one stored in it. If another family owned the name, the line would show that.
  for (const uu::FieldSpec& field : family.fields) {
    auto def = registered.field_definitions.find(tf::Token::from_str(field.name));
    if (def == registered.field_definitions.end()) {
      out += fmt::format("field {} not registered\n", field.name);
      continue;
    }
    // The type name comes from the table, the rest from the registered definition.
    out += fmt::format("field {} {} {} {} = {}\n", def->second.family.str(), def->second.name.str(),
                       field.type_name, static_cast<int>(def->second.applies_to),
                       def->second.fallback ? dump_value(*def->second.fallback) : "none");
  }
  return out;
}

// A file that cannot be opened gives an empty string, not an error, so the caller has to check for
// that.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SchemaTables, RegisteredTablesMatchThePublishedOnes) {
  // Registration and dump go through the families in the same order, the core family first. The
  // expected file depends on that order.
  auto builder = uu::SchemaRegistry::register_families(uu::SchemaRegistry::new_tables(),
                                                       uu::schema_registry::USD_FAMILY);
  for (const auto& family : GENERATED_FAMILIES)
    builder = uu::SchemaRegistry::register_families(std::move(builder), family);
  // A failed registration is kept in the builder, so it is checked once after all families and
  // before the dump would report the consequences line by line.
  ASSERT_FALSE(builder.error) << builder.error->display();
  std::string dump = dump_family(builder, uu::schema_registry::USD_FAMILY);
  for (const auto& family : GENERATED_FAMILIES) dump += dump_family(builder, family);
  const std::string expected = read_file(ROVUVIROD_TEST_DATA "/schema_tables.txt");
  ASSERT_FALSE(expected.empty());
  if (dump != expected) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the failure message points to it.
    std::ofstream(ROVUVIROD_BINARY_ROOT "/schema_tables.actual.txt") << dump;
    FAIL() << "schema tables differ; the dump is in " ROVUVIROD_BINARY_ROOT "/schema_tables.actual.txt";
  }
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::lib
