// Reading back the report that a proxy GLB (a GLB this converter wrote)
// carries, with the plausibility checks it must pass before a "review" job
// trusts it. The proxy is outside input: every check fails with a message
// and nothing is repaired beyond the one documented default. A proxy without
// a report is `not_found`; any report that does not read or pass a check is
// `corrupt`. Either way the job analyses the scene afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/report.h"

namespace rovuvirod::scene::present {

// What the checks need of the scene the glTF reader built from the proxy.
struct ProxyScene {
  std::optional<job::Vec3> origin_offset;
  // The bytes of the first attachment of that name, none when there is none.
  std::function<std::optional<std::span<const uint8_t>>(std::string_view name)> attachment;
};

inline constexpr char kCollisionGridMagic[4] = {'D', 'U', 'D', 'U'};

// The carried report, or the message saying why it is not trusted.
common::Result<std::unique_ptr<job::ConvertedReport>> read_carried_report(const nlohmann::json& document,
                                                                          const ProxyScene& scene);

// Checks a collision grid attachment against the report's grid.
common::Status read_collision_grid(std::span<const uint8_t> bytes, const job::CollisionGrid& grid);

}  // namespace rovuvirod::scene::present
