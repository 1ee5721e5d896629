/*
 * Starts from the full report value and replaces its textures member with a reduced one, in which
 * each path goes through last_component and then cap_text.
 */
#include "report/carried.h"

#include <nlohmann/json.hpp>

#include "report/report_json.h"
#include "rovuvirod/scene/context.h"

namespace rovuvirod::scene::job {

std::string_view last_component(std::string_view text) {
  // Either separator counts, whichever comes last, so a\b/c.png gives c.png.
  std::size_t slash = text.find_last_of("/\\");
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

nlohmann::json carried_report_value(const ConvertedReport& report) {
  nlohmann::json value = report_to_json_value(report);
  nlohmann::json textures = nlohmann::json::object();
  nlohmann::json missing = nlohmann::json::array();
  // The name is cut out before the cap, so a long folder path can't use up the capped length.
  for (const auto& t : report.textures.missing)
    missing.push_back({{"reference", cap_text(last_component(t.reference))}});
  nlohmann::json relocated = nlohmann::json::array();
  for (const auto& t : report.textures.relocated)
    relocated.push_back({{"found", cap_text(last_component(t.found))},
                         {"reference", cap_text(last_component(t.reference))},
                         {"via", t.via}});
  textures["missing"] = std::move(missing);
  textures["relocated"] = std::move(relocated);
  if (report.textures.missing_omitted) textures["missingOmitted"] = *report.textures.missing_omitted;
  value["textures"] = std::move(textures);
  return value;
}

}  // namespace rovuvirod::scene::job
