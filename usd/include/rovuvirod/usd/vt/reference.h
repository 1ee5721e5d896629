// Composition arcs' value records: layer offsets, references and payloads.
// They are sdf's vocabulary, but values hold them and a reference holds a
// dictionary of values, so they live with the values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::sdf {

// The time mapping of an arc: t in the included layer is t * scale + offset.
struct LayerOffset {
  double offset = 0;
  double scale = 1;

  bool is_identity() const { return offset == 0 && scale == 1; }
  double apply(double t) const;  // (t * scale) + offset, no fused multiply-add
  // IEEE equality of both fields (a NaN equals nothing).
  friend bool operator==(const LayerOffset& a, const LayerOffset& b) {
    return a.offset == b.offset && a.scale == b.scale;
  }
  void fmt_debug(std::string& out, bool multi_line) const;
};

struct Reference {
  std::string asset_path;
  Path prim_path;
  LayerOffset layer_offset;
  vt::Dictionary custom_data;
  friend bool operator==(const Reference&, const Reference&) = default;
  void fmt_debug(std::string& out, bool multi_line) const;
};

struct Payload {
  std::string asset_path;
  Path prim_path;
  LayerOffset layer_offset;
  friend bool operator==(const Payload&, const Payload&) = default;
  void fmt_debug(std::string& out, bool multi_line) const;
};

// Whether the list holds a reference equal to the given one.
bool reference_list_contains(const std::vector<Reference>& list, const Reference& item);

}  // namespace rovuvirod::usd::sdf
