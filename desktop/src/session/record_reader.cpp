#include "session/record_reader.h"

#include <vector>

namespace rovuvirod::desktop::auth {

using common::JsonKind;
using common::JsonReader;
using common::Status;

Status read_optional_text(JsonReader& r, std::optional<std::string>& out) {
  if (ROVU_TRY(r.peek()) == JsonKind::null) {
    out.reset();
    return r.read_null();
  }
  out = ROVU_TRY(r.read_string());
  return {};
}

Status read_record_value(JsonReader& r, std::span<const RecordField> fields) {
  std::vector<bool> seen(fields.size(), false);
  if (ROVU_TRY(r.peek()) == JsonKind::array) {
    ROVU_TRY(r.begin_array());
    std::size_t n = 0;
    while (ROVU_TRY(r.next_element())) {
      if (n == fields.size()) return std::unexpected(r.error_here("too many values"));
      seen[n] = true;
      ROVU_TRY(fields[n++].read(r));
    }
  } else {
    ROVU_TRY(r.begin_object());
    while (auto key = ROVU_TRY(r.next_key())) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != *key) ++i;
      if (i == fields.size()) {
        ROVU_TRY(r.skip_value());
        continue;
      }
      seen[i] = true;
      ROVU_TRY(fields[i].read(r));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected(r.error_here("missing field `" + std::string(fields[i].key) + "`"));
  return {};
}

}  // namespace rovuvirod::desktop::auth
