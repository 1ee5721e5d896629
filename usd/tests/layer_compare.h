// Test helper: two layer data objects hold the same specs, fields and values.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rovuvirod/usd/sdf/layer_data.h"
#include "rovuvirod/usd/vt/debug.h"

namespace rovuvirod::usd::test {

// Joins an error with its chain of causes, outermost first, as "outer <- cause"; the walk ends
// where source() is null.
inline std::string error_chain(const tf::DynError& e) {
  std::string out = e.display();
  for (const tf::DynError* s = e.source(); s != nullptr; s = s->source()) out += " <- " + s->display();
  return out;
}

// Comparing the path lists first means that walking the expected specs also covers the actual
// ones. The ASSERT macros return from this helper alone, so the calling test carries on after a
// mismatch and must not rely on the layers being equal.
inline void expect_same_layer(const sdf::LayerData& expected, const sdf::LayerData& actual) {
  ASSERT_EQ(expected.spec_paths(), actual.spec_paths());
  for (const sdf::Path& p : expected.spec_paths()) {
    EXPECT_EQ(expected.spec_type(p), actual.spec_type(p)) << p.str();
    auto names = expected.list_fields(p);
    ASSERT_EQ(names, actual.list_fields(p)) << p.str();
    for (const auto& name : *names) {
      auto a = expected.require_field(p, name);
      auto b = actual.require_field(p, name);
      ASSERT_TRUE(a && b) << p.str() << " " << name << (b ? "" : error_chain(b.error()));
      EXPECT_TRUE(a->get() == b->get()) << p.str() << " " << name << ": " << vt::value_debug_text(a->get())
                                        << " vs " << vt::value_debug_text(b->get());
    }
  }
}

}  // namespace rovuvirod::usd::test
