// The report value a GLB carries under asset.extras.rovuvirod.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/scene/report.h"

namespace rovuvirod::scene::job {

// The carried value of a "review" job: the report's value form with its
// texture lists reduced to file names ("missing" without "blocked", and
// "missingOmitted" for the omitted count).
nlohmann::json carried_report_value(const ConvertedReport& report);

// The last path component: after the last '/' or '\'; empty when the text
// ends with one.
std::string_view last_component(std::string_view text);

}  // namespace rovuvirod::scene::job
