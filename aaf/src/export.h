// Export mode: the AAF file written from a job, built from the dictionary
// extensions, the native media mobs of the pool and the timeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job.h"
#include "rovuvirod/platform/aaf/model.h"

namespace rovuvirod::aaf {

namespace sdk = rovuvirod::platform::aaf;

// The mobs made for one pool entry: what the timeline points at.
struct SourceEntry {
  sdk::MobId master_mob_id;
  std::int32_t picture_slot_id = 0;
  sdk::Rational picture_rate;
  std::vector<std::int32_t> audio_slot_ids;
  std::vector<sdk::Rational> audio_rates;
  std::vector<sdk::MobId> file_source_ids;
};

using SourceRegistry = std::map<std::string, SourceEntry>;

// Identifiers the tool's files carry (dictionary extensions and effects).
namespace ids {
inline constexpr sdk::Auid kMediaContainerGuid =
    sdk::make_auid(0x92790417, 0x0131, 0x4A05, {0x89, 0x8D, 0x16, 0x76, 0x91, 0xE1, 0x1C, 0xA1});
inline constexpr sdk::Auid kContainerHandlerGuid =
    sdk::make_auid(0x0E044501, 0x0101, 0x0101, {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x06});
inline constexpr sdk::Auid kMobAttributeList =
    sdk::make_auid(0x60958183, 0x47B1, 0x11D4, {0xA0, 0x1C, 0x00, 0x04, 0xAC, 0x96, 0x9F, 0x50});
inline constexpr sdk::Auid kComponentAttributeList =
    sdk::make_auid(0x60958184, 0x47B1, 0x11D4, {0xA0, 0x1C, 0x00, 0x04, 0xAC, 0x96, 0x9F, 0x50});
inline constexpr sdk::Auid kOffsetMapAdjust =
    sdk::make_auid(0x77AD6841, 0x08FC, 0x4F53, {0xBD, 0x0A, 0x2A, 0x6B, 0x0B, 0x5F, 0x94, 0xD9});
inline constexpr sdk::Auid kMotionPulldown =
    sdk::make_auid(0xF7FFED29, 0xFC8E, 0x43ED, {0x94, 0x3A, 0x4B, 0x57, 0xB5, 0xC1, 0x57, 0xEE});
inline constexpr sdk::Auid kMotionOutputFormat =
    sdk::make_auid(0x8DDE1839, 0x6862, 0x4874, {0xA1, 0xE9, 0x4F, 0xBD, 0x11, 0x64, 0xF2, 0x2A});
inline constexpr sdk::Auid kPhase =
    sdk::make_auid(0x5B22FF71, 0xC51B, 0x11D3, {0xA0, 0x69, 0x00, 0x60, 0x94, 0xEB, 0x75, 0xCB});
inline constexpr sdk::Auid kSpeedRatio =
    sdk::make_auid(0x72559A80, 0x24D7, 0x11D3, {0x8A, 0x50, 0x00, 0x50, 0x04, 0x0E, 0xF7, 0xD2});
inline constexpr sdk::Auid kMotionInputFormat =
    sdk::make_auid(0x1C5A02D5, 0xE503, 0x4CA6, {0x86, 0x17, 0xD7, 0x91, 0x4B, 0xB8, 0xAC, 0x03});
inline constexpr sdk::Auid kAmplitude =
    sdk::make_auid(0xE4962321, 0x2267, 0x11D3, {0x8A, 0x4C, 0x00, 0x50, 0x04, 0x0E, 0xF7, 0xD2});
inline constexpr sdk::Auid kMotionControl =
    sdk::make_auid(0x9D2EA890, 0x0968, 0x11D3, {0x8A, 0x38, 0x00, 0x50, 0x04, 0x0E, 0xF7, 0xD2});
inline constexpr sdk::Auid kAudioWarp =
    sdk::make_auid(0xF1DB0F27, 0x8D64, 0x11D3, {0x80, 0xDF, 0x00, 0x60, 0x08, 0x14, 0x3E, 0x6F});
inline constexpr sdk::Auid kAudioGain =
    sdk::make_auid(0x9D2EA894, 0x0968, 0x11D3, {0x8A, 0x38, 0x00, 0x50, 0x04, 0x0E, 0xF7, 0xD2});
inline constexpr sdk::Auid kLinearInterp =
    sdk::make_auid(0x5B6C85A4, 0x0EDE, 0x11D3, {0x80, 0xA9, 0x00, 0x60, 0x08, 0x14, 0x3E, 0x6F});
inline constexpr sdk::Auid kEffectCategory =
    sdk::make_auid(0x0D010102, 0x0101, 0x0100, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01});
inline constexpr sdk::Auid kEditProtocol =
    sdk::make_auid(0x0D011201, 0x0100, 0x0000, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x05});
inline constexpr sdk::Auid kTopLevelUsage =
    sdk::make_auid(0x0D010102, 0x0101, 0x0700, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01});
}  // namespace ids

// Checks the job (job_check.h) and the place of the file, then writes the
// file, as it is built, and the result line, which goes out only once the
// file is in place. A line that cannot be written puts back what the path
// held. `before_placing`, when given, runs between the save and the placing.
void export_aaf(const JobValue& job, const std::string& path,
                const std::function<void()>& before_placing = {});

void register_dictionary_extensions(sdk::Dictionary& dict, const JobValue& job);

SourceEntry build_native_source(sdk::Object& header, sdk::Dictionary& dict, const JobValue& entry);

using AttributePair = std::pair<std::u16string, std::int32_t>;
void append_object_attributes(sdk::Dictionary& dict, sdk::Object& object, const sdk::Auid& property_id,
                              std::span<const AttributePair> pairs);
void add_constant_parameter(sdk::Dictionary& dict, sdk::Object& group, const sdk::Auid& parameter_id,
                            std::span<const std::uint8_t> value);

// One track channel's slot of the composition; each clip goes to the file
// as soon as it is laid out.
void append_track_slot(sdk::File& file, sdk::Object& composition, const JobValue& track,
                       const SourceRegistry& registry, std::uint32_t slot_id, std::uint32_t channel,
                       sdk::Rational composition_rate);

sdk::ObjectPtr build_rate_adapter(sdk::Dictionary& dict, const sdk::Object& data_def, sdk::ObjectPtr clip,
                                  sdk::Rational picture_rate, sdk::Rational reference_rate,
                                  std::int64_t length, bool is_sound);
sdk::ObjectPtr build_audio_gain(sdk::Dictionary& dict, const sdk::Object& data_def, sdk::ObjectPtr clip,
                                std::int64_t length, const JobValue& gain);

// The speed ratio reference ÷ picture, reduced.
sdk::Rational speed_ratio(sdk::Rational reference_rate, sdk::Rational picture_rate);

}  // namespace rovuvirod::aaf
