// Metadata reads of the schema readers by field name: the strongest
// composed opinion, an authored dictionary composed over the prim
// definition's fallback dictionary, and the definition's fallback when
// nothing is authored.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/value.h"
#include "rovuvirod/usd_schemas/errors.h"

namespace rovuvirod::usd_schemas::lib {

// A prim, attribute or relationship path of a stage with one field's value
// read as above; none when neither an opinion nor a fallback exists.
common::Expected<std::optional<usd::vt::Value>, SchemaError> read_metadata_value(usd::usd::Stage& stage,
                                                                                 const usd::sdf::Path& path,
                                                                                 std::string_view field);

// The value read as above and whether a layer authored it: typed reads
// refuse a wrongly typed authored value and treat a wrongly typed fallback
// as absent.
struct MetadataRead {
  std::optional<usd::vt::Value> value;
  bool authored = false;
};
common::Expected<MetadataRead, SchemaError> read_metadata(usd::usd::Stage& stage, const usd::sdf::Path& path,
                                                          std::string_view field);

// The same, required to be a token: an authored value of another type fails
// with the cast error naming "Token"; a fallback of another type is none.
common::Expected<std::optional<usd::tf::Token>, SchemaError> read_token_metadata(usd::usd::Stage& stage,
                                                                                 const usd::sdf::Path& path,
                                                                                 std::string_view field);

// The schema error carrying a value-cast failure ("cannot cast {actual} to
// {target}"); `target` and `actual` must be static texts.
SchemaError cast_error(std::string_view target, std::string_view actual);

}  // namespace rovuvirod::usd_schemas::lib
