// The kind registry: every known model kind with its base kind and the flag
// byte of the built-in kinds it is or derives from, so that "is this a
// group?" is one lookup. Built once per schema registry from the five
// built-in kinds and the kinds schema families declare.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/tf/error.h"

namespace rovuvirod::usd::kind {

inline constexpr uint8_t kModel = 1;
inline constexpr uint8_t kGroup = 2;
inline constexpr uint8_t kAssembly = 4;
inline constexpr uint8_t kComponent = 8;
inline constexpr uint8_t kSubcomponent = 16;

// Who declared a kind.
struct KindOwner {
  enum class Tag : uint8_t { BuiltIn, Source, Direct };
  Tag tag = Tag::BuiltIn;
  std::string family;  // Source only

  static KindOwner built_in() { return {}; }
  static KindOwner source(std::string family) { return {Tag::Source, std::move(family)}; }
  static KindOwner direct() { return {Tag::Direct, {}}; }

  // "the built-in hierarchy", "`usdGeom`", "a direct declaration".
  void fmt_display(std::string& out) const;
  void fmt_debug(std::string& out, bool multi_line) const;
  friend bool operator==(const KindOwner&, const KindOwner&) = default;
};

struct DeclaredKind {
  std::string name;
  std::optional<std::string> base;
  KindOwner owner;
};

class KindError final : public tf::DynError {
 public:
  struct InvalidName {
    std::string kind;
    KindOwner origin;
  };
  struct Duplicate {
    std::string kind;
    KindOwner first, second;
  };
  struct UnknownBase {
    std::string kind, base;
    KindOwner origin;
  };
  struct Cycle {
    std::string kind;
    KindOwner origin;
  };
  using Variant = std::variant<InvalidName, Duplicate, UnknownBase, Cycle>;
  Variant v;

  template <class T>
  requires std::is_constructible_v<Variant, T> KindError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  common::ErrorKind error_kind() const override { return common::ErrorKind::internal; }
};

struct KindEntry {
  std::optional<std::string> base;
  uint8_t flags = 0;
};

// Kind name (exact text) to entry. Immutable once built.
class KindRegistry {
 public:
  using Map = std::unordered_map<std::string, KindEntry>;

  const KindEntry* find(std::string_view name) const;
  bool is_group(std::string_view name) const { return has_flag(name, kGroup); }
  bool is_component(std::string_view name) const { return has_flag(name, kComponent); }
  bool is_model(std::string_view name) const { return has_flag(name, kModel); }
  size_t size() const { return entries_.size(); }
  const Map& entries() const { return entries_; }

 private:
  friend common::Expected<KindRegistry, KindError> build_registry(std::vector<DeclaredKind> declared);
  bool has_flag(std::string_view name, uint8_t flag) const;
  Map entries_;
};

// The working table of a build: name to (base, owner), in insertion order.
using WorkingTable = std::vector<std::pair<std::string, std::pair<std::optional<std::string>, KindOwner>>>;

// subcomponent, model, component (model), group (model), assembly (group).
void add_builtin_kinds(WorkingTable& table);

common::Expected<KindRegistry, KindError> build_registry(std::vector<DeclaredKind> declared);

}  // namespace rovuvirod::usd::kind
