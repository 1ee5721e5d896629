/*
 * Builds and queries the table of kinds, where each kind may derive from one base.
 * build_registry() starts from the built-in kinds, adds the declared ones, checks names and base
 * chains, and only then computes each kind's flags from its whole chain. The first problem found
 * ends the build with a KindError, which carries the owners involved so that its text can say who
 * declared what. Later queries read the finished entries and walk no chains.
 */
#include "rovuvirod/usd/kind/kind.h"

#include <algorithm>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::kind {
namespace {

// Only these five names carry a bit of their own. Any other kind gets 0 here and has just the
// flags its bases bring.
uint8_t own_flag(std::string_view name) {
  if (name == "model") return kModel;
  if (name == "group") return kGroup;
  if (name == "assembly") return kAssembly;
  if (name == "component") return kComponent;
  if (name == "subcomponent") return kSubcomponent;
  return 0;
}

// Accepts ASCII letters, digits and underscores, with no digit first. The explicit ranges keep the
// answer independent of the locale, and the empty test must precede the read of name[0].
bool is_ascii_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string owner_text(const KindOwner& owner) {
  std::string out;
  owner.fmt_display(out);
  return out;
}

}  // namespace

// Appends to the text already in out, so messages can be built in pieces.
void KindOwner::fmt_display(std::string& out) const {
  switch (tag) {
    case Tag::BuiltIn:
      out += "the built-in hierarchy";
      break;
    case Tag::Source:
      out += '`';
      out += family;
      out += '`';
      break;
    case Tag::Direct:
      out += "a direct declaration";
      break;
  }
}

void KindOwner::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  switch (tag) {
    case Tag::BuiltIn:
      d.raw("BuiltIn");
      break;
    case Tag::Source:
      d.tuple("Source").member([&] { d.quoted(family); }).finish();
      break;
    case Tag::Direct:
      d.raw("Direct");
      break;
  }
}

void KindError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InvalidName>) {
          out += "kind `" + e.kind + "`, declared by " + owner_text(e.origin) + ", is not a valid identifier";
        } else if constexpr (std::is_same_v<T, Duplicate>) {
          out += "kind `" + e.kind + "` is declared by " + owner_text(e.first) + " and again by " +
                 owner_text(e.second);
        } else if constexpr (std::is_same_v<T, UnknownBase>) {
          out += "kind `" + e.kind + "`, declared by " + owner_text(e.origin) +
                 ", derives from the undeclared kind `" + e.base + "`";
        } else {
          // The last branch takes whatever alternative is left, which is Cycle. A new alternative
          // with the same members would compile and print this text unless it gets a branch of its
          // own.
          out += "kind `" + e.kind + "`, declared by " + owner_text(e.origin) + ", derives from itself";
        }
      },
      v);
}

void KindError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  auto kind_field = [&](const std::string& k) { return [&] { d.quoted(k); }; };
  auto owner_field = [&](const KindOwner& o) { return [&] { d.nested(o); }; };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InvalidName>) {
          d.struct_("InvalidName")
              .field("kind", kind_field(e.kind))
              .field("origin", owner_field(e.origin))
              .finish();
        } else if constexpr (std::is_same_v<T, Duplicate>) {
          d.struct_("Duplicate")
              .field("kind", kind_field(e.kind))
              .field("first", owner_field(e.first))
              .field("second", owner_field(e.second))
              .finish();
        } else if constexpr (std::is_same_v<T, UnknownBase>) {
          d.struct_("UnknownBase")
              .field("kind", kind_field(e.kind))
              .field("base", kind_field(e.base))
              .field("origin", owner_field(e.origin))
              .finish();
        } else {
          d.struct_("Cycle")
              .field("kind", kind_field(e.kind))
              .field("origin", owner_field(e.origin))
              .finish();
        }
      },
      v);
}

// Returns null for an unknown name. The pointer refers into the registry's own entries and must
// not outlive them.
const KindEntry* KindRegistry::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

// Flags include those of the bases, so asking whether "assembly" has kModel gives true. An unknown
// name has no flags.
bool KindRegistry::has_flag(std::string_view name, uint8_t flag) const {
  const KindEntry* entry = find(name);
  return entry != nullptr && (entry->flags & flag) != 0;
}

// A kind without a base is a root. "subcomponent" is one, so it does not count as a model, while
// "assembly" reaches "model" through "group".
void add_builtin_kinds(WorkingTable& table) {
  auto add = [&](std::string name, std::optional<std::string> base) {
    table.emplace_back(std::move(name), std::make_pair(std::move(base), KindOwner::built_in()));
  };
  add("subcomponent", std::nullopt);
  add("model", std::nullopt);
  add("component", "model");
  add("group", "model");
  add("assembly", "group");
}

// Bases are looked up only after every kind is in the table, so a kind may derive from one
// declared later.
common::Expected<KindRegistry, KindError> build_registry(std::vector<DeclaredKind> declared) {
  WorkingTable table;
  add_builtin_kinds(table);
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < table.size(); ++i) index.emplace(table[i].first, i);

  for (DeclaredKind& kind : declared) {
    if (!is_ascii_identifier(kind.name))
      return std::unexpected(KindError(KindError::InvalidName{kind.name, kind.owner}));
    // The index already holds the built-in kinds, so declaring "model" again is a duplicate whose
    // first owner is the built-in hierarchy.
    if (auto it = index.find(kind.name); it != index.end())
      return std::unexpected(
          KindError(KindError::Duplicate{kind.name, table[it->second].second.second, std::move(kind.owner)}));
    // This must come before the next line, which moves the name away and grows the table: the size
    // now is the position the new row will get.
    index.emplace(kind.name, table.size());
    table.emplace_back(std::move(kind.name), std::make_pair(std::move(kind.base), std::move(kind.owner)));
  }

  // These point at names inside the table, which must not grow while they are in use. Walking in
  // name order makes the base or cycle error reported independent of the order of declaration.
  std::vector<const std::string*> names;
  names.reserve(table.size());
  for (const auto& entry : table) names.push_back(&entry.first);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* name : names) {
    const auto& start = table[index.at(*name)].second;
    const auto* at = &start;
    size_t steps = 0;
    std::string_view current = *name;
    while (at->first) {
      auto base = index.find(*at->first);
      // The error names the kind whose own base is missing, which may lie further up the chain
      // than the kind the walk started from.
      if (base == index.end())
        return std::unexpected(
            KindError(KindError::UnknownBase{std::string(current), *at->first, at->second}));
      // A chain without a cycle visits no row twice, so it takes fewer steps than there are rows.
      // With five built-ins and one kind deriving from itself, the seventh step exceeds six and
      // reports the cycle.
      if (++steps > table.size()) return std::unexpected(KindError(KindError::Cycle{*name, start.second}));
      current = table[base->second].first;
      at = &table[base->second].second;
    }
  }

  KindRegistry registry;
  for (const auto& [name, info] : table) {
    uint8_t flags = own_flag(name);
    // Depends on the checks above: each base is known, so at() finds it, and no chain is circular,
    // so the loop ends. A declared kind based on "component" collects kComponent, then kModel.
    for (const auto* base = &info.first; *base;) {
      const auto& next = table[index.at(**base)];
      flags |= own_flag(next.first);
      base = &next.second.first;
    }
    // The entry keeps only the direct base; the rest of the chain survives as flags.
    registry.entries_.insert_or_assign(name, KindEntry{info.first, flags});
  }
  return registry;
}

}  // namespace rovuvirod::usd::kind
