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

// The longest report line, without its line feed.
inline constexpr std::size_t kReportLimit = std::size_t{1} << 20;
// What a report built during the run may still grow by before the run
// ends: phase records (at most kPhaseCap in all) and the peak's digits.
inline constexpr std::size_t kReportGrowth = kPhaseCap * 96 + 32;

// The report of the context, its text cut to kReportLimit by fit_report.
ConvertedReport build_converted_report(const ConversionContext& ctx);

// Texts of control characters, which JSON writes six bytes each, can take a
// report past its cap with every list within its 256 entries (a proxy's
// carried lists beside its own clips). This cuts the lists whose omitted
// counts say what was left out, from their ends, until the report's text
// is at most `limit` bytes: the clips first, then the variants, then the
// missing textures. False when the report is longer still with all three
// empty (only a carried report's relocated textures can take it there).
bool fit_report(ConvertedReport& report, std::size_t limit = kReportLimit);

// For a declined or corrupt failure; none for a usage failure.
std::optional<RefusalReport> refusal_from_failure(const ConversionContext& ctx, const JobFailure& failure);

// The "panic" report of an internal fault inside the run.
RefusalReport refusal_from_fault(const ConversionContext& ctx, std::string_view message);

Timings report_timings(const ConversionContext& ctx);

// Replaces `own` by the merge of the carried list into it, in feature order.
void merge_feature_counts(std::vector<FeatureCount>& own, const std::vector<FeatureCount>& carried);

}  // namespace rovuvirod::scene::job
