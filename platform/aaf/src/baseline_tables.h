// The baseline class hierarchy and property table, as data.
#pragma once

#include <cstdint>
#include <span>

#include "rovuvirod/platform/aaf/model.h"

namespace rovuvirod::platform::aaf::baseline {

struct ClassEntry {
  Auid id;
  const char* name;
  Auid parent;  // equal to id for the root of the hierarchy
  bool concrete;
};

struct PropertyEntry {
  Auid owner;
  std::uint16_t pid;
  const char* name;
  Form form;
  RefTarget target;
  bool optional;
};

// The identifiers of baseline properties of the classes the tool extends:
// an extended class is written to a file's meta dictionary in full.
struct IdentifiedProperty {
  Auid owner;
  std::uint16_t pid;
  Auid id;
  Auid type;
  bool unique;
};

struct TypeEntry {
  Auid id;
  const char* name;
};

std::span<const ClassEntry> classes();
std::span<const PropertyEntry> properties();
std::span<const TypeEntry> types();
std::span<const IdentifiedProperty> identified_properties();

}  // namespace rovuvirod::platform::aaf::baseline
