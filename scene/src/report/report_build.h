// Report assembly: the reports of a run, built from its conversion context.
// The builders only read the context; every text in a report is a copy.
#pragma once

#include <string_view>
#include <vector>

#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/report.h"

namespace rovuvirod::scene::job {

inline constexpr std::size_t kListCap = 256;
inline constexpr std::size_t kPhaseCap = 64;

ConvertedReport build_converted_report(const ConversionContext& ctx);

// For a declined or corrupt failure; none for a usage failure.
std::optional<RefusalReport> refusal_from_failure(const ConversionContext& ctx, const JobFailure& failure);

// The "panic" report of an internal fault inside the run.
RefusalReport refusal_from_fault(const ConversionContext& ctx, std::string_view message);

Timings report_timings(const ConversionContext& ctx);

// Replaces `own` by the merge of the carried list into it, in feature order.
void merge_feature_counts(std::vector<FeatureCount>& own, const std::vector<FeatureCount>& carried);

}  // namespace rovuvirod::scene::job
