// The steps of the schema registry's build that read a schema's own specs
// and its plug-in information, ahead of the registry itself: the instance
// template name of multiple-apply schemas, a class prim's property names,
// the readers of "extraPlugInfo" name lists, and the split of an identifier
// into its name and version.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/sdf/layer_data.h"
#include "rovuvirod/usd/tf/error.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/usd/registry_errors.h"

namespace rovuvirod::usd::usd {

// "<name>:__INSTANCE_NAME__" ("__INSTANCE_NAME__" for the empty name).
tf::Token instance_template_name(std::string_view schema_name);
// The class prim's "propertyChildren" when it is a TokenVec, else empty.
std::vector<tf::Token> read_property_children(const sdf::LayerData& specs, const sdf::Path& path);

// A list of names: none gives empty, a StringVec or TokenVec its names,
// anything else PlugInfoNotNameList.
common::Expected<std::vector<tf::Token>, SchemaRegistryError> plug_info_name_list(const vt::Value* value,
                                                                                  std::string_view key);
// Fills an empty target list from the dictionary's entry for the key; a
// list that already holds names is left alone.
common::Expected<void, SchemaRegistryError> read_plug_info_names(const vt::Dictionary& info,
                                                                 std::vector<tf::Token>& target,
                                                                 std::string_view key);
// The "apiSchemaInstances" entry, or null.
const vt::Value* find_api_schema_instances(const vt::Dictionary& info);
// Per instance name, its non-empty "apiSchemaCanOnlyApplyTo" list.
common::Expected<std::map<std::string, std::vector<tf::Token>>, SchemaRegistryError>
read_api_schema_instances(const vt::Value& value);

// "CollectionAPI_2" gives ("CollectionAPI", "2"); a name without "_" and
// trailing digits gives itself and no version.
std::pair<std::string_view, std::optional<std::string_view>> split_identifier_version(
    std::string_view identifier);

}  // namespace rovuvirod::usd::usd
