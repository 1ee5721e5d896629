/*
 * Works out how an edited field differs from the base layer and adds the result to a change
 * summary, as a mode for the field and flag bits for the spec. The other functions read the same
 * kind of LayerData to say what kind of spec sits at a path and which fields it lists besides its
 * specifier.
 */
#include "rovuvirod/usd/sdf/commit.h"

#include <algorithm>
#include <set>

namespace rovuvirod::usd::sdf {
namespace {

using VT = vt::ValueType;

// Both token vectors of one length and the same set of distinct names.
bool same_children(const vt::Value& a, const vt::Value& b) {
  const auto* x = a.get<VT::TokenVec>();
  const auto* y = b.get<VT::TokenVec>();
  if (x == nullptr || y == nullptr || x->size() != y->size()) return false;
  std::set<std::string_view> xs, ys;
  for (const auto& t : *x) xs.insert(t.str());
  for (const auto& t : *y) ys.insert(t.str());
  return xs == ys;
}

}  // namespace

void SpecChangeSummary::record_field(const LayerData& base, const Path& path, std::string_view name,
                                     const vt::Value& value) {
  auto old = base.get_field(path, name);
  uint8_t mode = kFieldChanged;
  uint16_t bits = 0;
  // The outer test is for a lookup that worked, the inner one for a stored value. A failed lookup
  // keeps kFieldChanged.
  if (old && !*old) {
    mode = kFieldAdded;
  } else if (old) {
    const vt::Value& before = (*old)->get();
    if (before == value) return;
    const uint16_t candidate = name == "primChildren"       ? kPrimOrderChanged
                               : name == "propertyChildren" ? kPropertyOrderChanged
                                                            : 0;
    // For primChildren, going from [a, b] to [b, a] is a reorder, while going to [a, c] stays a
    // plain change.
    if (candidate != 0 && same_children(before, value)) {
      mode = kFieldReordered;
      bits |= candidate;
    }
  }
  if (name == "primOrder") bits |= kPrimOrderChanged;
  if (name == "propertyOrder") bits |= kPropertyOrderChanged;
  flags |= bits;
  auto [it, inserted] = fields.try_emplace(std::string(name), mode);
  if (!inserted && mode == kFieldAdded) it->second = kFieldAdded;
  if (name == "connectionPaths") flags |= kConnectionPathsRecorded;
  if (name == "targetPaths") flags |= kTargetPathsRecorded;
}

std::optional<uint16_t> spec_kind_bits(const LayerData& data, const Path& path) {
  const std::optional<SpecType> type = data.spec_type(path);
  if (type == SpecType::Attribute || type == SpecType::Relationship) return kHeldProperty;
  if (type != SpecType::Prim) return std::nullopt;
  auto specifier = data.get_field(path, "specifier");
  if (specifier && *specifier) {
    const auto* s = (**specifier)->get<VT::Specifier>();
    if (s != nullptr && *s != vt::Specifier::Over) return kHeldDefPrim;
  }
  // An absent, unreadable or wrongly typed specifier also ends here as an over.
  return kHeldOverPrim;
}

std::vector<std::string> fields_without_specifier(const LayerData& data, const Path& path) {
  // A failed listing gives an empty result, the same as a spec without fields.
  std::vector<std::string> names = data.list_fields(path).value_or(std::vector<std::string>());
  std::erase(names, "specifier");
  return names;
}

}  // namespace rovuvirod::usd::sdf
