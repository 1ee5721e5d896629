/*
 * Renders an I/O error as a struct named Error, its kind written raw and its message quoted, on
 * one line or several.
 */
#include "rovuvirod/usd/tf/error.h"

#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::tf {

void debug_nested(DebugOut& d, const DynError& error) {
  d.nested(error);
}

void IoError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  d.struct_("Error")
      .field("kind", [&] { d.raw(common::kind_name(error_.kind)); })
      .field("message", [&] { d.quoted(error_.message); })
      .finish();
}

}  // namespace rovuvirod::usd::tf
