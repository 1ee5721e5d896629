/*
 * Maps times through a layer offset, prints three layer types through the shared vt::debug_into,
 * and searches reference lists.
 */
#include "rovuvirod/usd/vt/reference.h"

#include <algorithm>

#include "rovuvirod/usd/vt/debug.h"

namespace rovuvirod::usd::sdf {

// Scale comes before offset: with scale 2 and offset 10, t = 3 gives 3 * 2 + 10 = 16.
double LayerOffset::apply(double t) const {
  // Two separately rounded operations (ISO mode does not contract them).
  return t * scale + offset;
}

void LayerOffset::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  vt::debug_into(d, *this);
}

void Reference::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  vt::debug_into(d, *this);
}

void Payload::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  vt::debug_into(d, *this);
}

// Linear scan with Reference's operator==; an empty list gives false.
bool reference_list_contains(const std::vector<Reference>& list, const Reference& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace rovuvirod::usd::sdf
