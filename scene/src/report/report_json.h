// The report as a JSON value (objects in bytewise key order, the form the
// GLB carries) and its strict reader. Kept apart from report.h so that only
// these users pay for nlohmann's header.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/report.h"

namespace rovuvirod::scene::job {

nlohmann::json report_to_json_value(const WireReport& report);
nlohmann::json report_to_json_value(const ConvertedReport& report);

// Reads a converted report, else a refusal; else corrupt with the one text
// "data did not match any variant of untagged enum WireReport".
common::Result<WireReport> read_wire_report(nlohmann::json value);

}  // namespace rovuvirod::scene::job
