#include "rovuvirod/usd/vt/debug.h"

#include "rovuvirod/usd/vt/dispatch.h"

namespace rovuvirod::usd::vt {
namespace {

using tf::DebugOut;

template <class T>
constexpr char component_letter() {
  if constexpr (std::is_same_v<T, gf::Half>) return 'h';
  if constexpr (std::is_same_v<T, float>) return 'f';
  if constexpr (std::is_same_v<T, double>) return 'd';
  return 'i';
}

void item(DebugOut& d, bool v) {
  d.boolean(v);
}
void item(DebugOut& d, uint8_t v) {
  d.u64(v);
}
void item(DebugOut& d, int32_t v) {
  d.i64(v);
}
void item(DebugOut& d, uint32_t v) {
  d.u64(v);
}
void item(DebugOut& d, int64_t v) {
  d.i64(v);
}
void item(DebugOut& d, uint64_t v) {
  d.u64(v);
}
void item(DebugOut& d, gf::Half v) {
  d.f32(gf::half_to_float(v));
}
void item(DebugOut& d, float v) {
  d.f32(v);
}
void item(DebugOut& d, double v) {
  d.f64(v);
}
void item(DebugOut& d, const std::string& v) {
  d.quoted(v);
}
void item(DebugOut& d, const tf::Token& v) {
  d.quoted(v.str());
}
void item(DebugOut& d, const AssetPath& v) {
  debug_into(d, v);
}
void item(DebugOut& d, const sdf::Path& v) {
  sdf::debug_into(d, v);
}
void item(DebugOut& d, const sdf::LayerOffset& v) {
  debug_into(d, v);
}
void item(DebugOut& d, const sdf::Reference& v) {
  debug_into(d, v);
}
void item(DebugOut& d, const sdf::Payload& v) {
  debug_into(d, v);
}
void item(DebugOut& d, const sdf::PathExpression& v) {
  sdf::debug_into(d, v);
}
void item(DebugOut& d, const Value& v) {
  debug_into(d, v);
}
void item(DebugOut& d, const Dictionary& v) {
  debug_into(d, v);
}
void item(DebugOut& d, TimeCode v) {
  d.tuple("TimeCode").member([&] { d.f64(v.time); }).finish();
}
void item(DebugOut& d, Specifier v) {
  d.raw(v == Specifier::Def ? "Def" : v == Specifier::Over ? "Over" : "Class");
}
void item(DebugOut& d, Permission v) {
  d.raw(v == Permission::Public ? "Public" : "Private");
}
void item(DebugOut& d, Variability v) {
  d.raw(v == Variability::Varying ? "Varying" : "Uniform");
}
void item(DebugOut&, Empty) {}

template <class T, size_t N>
void item(DebugOut& d, const gf::Vec<T, N>& v) {
  static constexpr char kName[] = {'V', 'e', 'c', static_cast<char>('0' + N), component_letter<T>(), 0};
  static constexpr const char* kFields[] = {"x", "y", "z", "w"};
  auto g = d.struct_(kName);
  for (size_t i = 0; i < N; ++i) g.field(kFields[i], [&] { item(d, v[i]); });
  g.finish();
}

template <class T>
void item(DebugOut& d, const gf::Quat<T>& q) {
  static constexpr char kName[] = {'Q', 'u', 'a', 't', component_letter<T>(), 0};
  static constexpr const char* kFields[] = {"w", "x", "y", "z"};
  auto g = d.struct_(kName);
  for (size_t i = 0; i < 4; ++i) g.field(kFields[i], [&] { item(d, q[i]); });
  g.finish();
}

template <size_t N>
void item(DebugOut& d, const gf::Matrix<N>& m) {
  static constexpr char kName[] = {'M', 'a', 't', static_cast<char>('0' + N), 'd', 0};
  d.tuple(kName)
      .member([&] {
        auto g = d.list();
        for (double x : m.m) g.member([&] { d.f64(x); });
        g.finish();
      })
      .finish();
}

template <class T>
void item(DebugOut& d, const std::vector<T>& v) {
  auto g = d.list();
  for (const auto& x : v) g.member([&] { item(d, static_cast<const T&>(x)); });
  g.finish();
}

void item(DebugOut& d, const std::vector<bool>& v) {
  auto g = d.list();
  for (bool x : v) g.member([&] { d.boolean(x); });
  g.finish();
}

template <class T>
void item(DebugOut& d, const sdf::ListOp<T>& op) {
  d.struct_("ListOp")
      .field("explicit", [&] { d.boolean(op.is_explicit); })
      .field("explicit_items", [&] { item(d, op.explicit_items); })
      .field("added_items", [&] { item(d, op.added_items); })
      .field("prepended_items", [&] { item(d, op.prepended_items); })
      .field("appended_items", [&] { item(d, op.appended_items); })
      .field("deleted_items", [&] { item(d, op.deleted_items); })
      .field("ordered_items", [&] { item(d, op.ordered_items); })
      .finish();
}

void item(DebugOut& d, const sdf::Relocates& pairs) {
  auto g = d.list();
  for (const auto& [from, to] : pairs) {
    g.member([&] { d.tuple("").member([&] { item(d, from); }).member([&] { item(d, to); }).finish(); });
  }
  g.finish();
}

void item(DebugOut& d, const VariantSelectionMap& map) {
  auto g = d.map();
  for (const auto& [k, v] : map) g.entry([&] { d.quoted(k); }, [&] { d.quoted(v); });
  g.finish();
}

void item(DebugOut& d, const TimeSamples& samples) {
  auto g = d.list();
  for (const auto& s : samples) {
    g.member([&] { d.tuple("").member([&] { d.f64(s.time); }).member([&] { item(d, s.value); }).finish(); });
  }
  g.finish();
}

}  // namespace

void debug_into(DebugOut& d, const Value& value) {
  ValueType t = value.type();
  if (t == ValueType::None || t == ValueType::Opaque || t == ValueType::ValueBlock || t == ValueType::Value) {
    d.raw(name(t));
    return;
  }
  d.tuple(name(t))
      .member([&] {
        detail::dispatch(t, [&](auto tag) {
          constexpr ValueType K = decltype(tag)::value;
          item(d, *value.get<K>());
        });
      })
      .finish();
}

void debug_into(DebugOut& d, const Dictionary& dict) {
  d.tuple("Dictionary")
      .member([&] {
        auto g = d.map();
        for (const auto& [k, v] : dict) g.entry([&] { d.quoted(k); }, [&] { debug_into(d, v); });
        g.finish();
      })
      .finish();
}

void debug_into(DebugOut& d, const sdf::LayerOffset& o) {
  d.struct_("LayerOffset")
      .field("offset", [&] { d.f64(o.offset); })
      .field("scale", [&] { d.f64(o.scale); })
      .finish();
}

void debug_into(DebugOut& d, const sdf::Reference& r) {
  d.struct_("Reference")
      .field("asset_path", [&] { d.quoted(r.asset_path); })
      .field("prim_path", [&] { sdf::debug_into(d, r.prim_path); })
      .field("layer_offset", [&] { debug_into(d, r.layer_offset); })
      .field("custom_data", [&] { debug_into(d, r.custom_data); })
      .finish();
}

void debug_into(DebugOut& d, const sdf::Payload& p) {
  d.struct_("Payload")
      .field("asset_path", [&] { d.quoted(p.asset_path); })
      .field("prim_path", [&] { sdf::debug_into(d, p.prim_path); })
      .field("layer_offset", [&] { debug_into(d, p.layer_offset); })
      .finish();
}

void debug_into(DebugOut& d, const AssetPath& a) {
  auto opt = [&](const std::optional<std::string>& s) { d.optional(s.has_value(), [&] { d.quoted(*s); }); };
  d.struct_("AssetPath")
      .field("authored_path", [&] { d.quoted(a.authored_path); })
      .field("evaluated_path", [&] { opt(a.evaluated_path); })
      .field("resolved_path", [&] { opt(a.resolved_path); })
      .finish();
}

void debug_into(DebugOut& d, ValueType type) {
  d.raw(name(type));
}

void fmt_value_debug(std::string& out, const Value& value, bool multi_line) {
  DebugOut d(out, multi_line);
  debug_into(d, value);
}

std::string value_debug_text(const Value& value) {
  std::string out;
  fmt_value_debug(out, value, false);
  return out;
}

}  // namespace rovuvirod::usd::vt
