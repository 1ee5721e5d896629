// Timeline composition: one slot per track channel, clips laid out in record
// order with gap fillers, rate adapters and clip levels.
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <numeric>

#include "export.h"
#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/operations.h"
#include "support.h"
#include "timing.h"

namespace rovuvirod::aaf {
namespace {

namespace cls = sdk::cls;
namespace ops = sdk::ops;
using sdk::RefTarget;

// Cross-multiplies in 64 bits, so unreduced rates compare exactly: 24/1 equals 48/2, while
// 24000/1001 and 24/1 give 24000 against 24024 and differ.
bool same_rate(sdk::Rational a, sdk::Rational b) {
  return static_cast<std::int64_t>(a.num) * b.den == static_cast<std::int64_t>(a.den) * b.num;
}

// Shifts fix the order as low byte first whatever the host: 258 becomes 02 01 00 00. Going through
// unsigned keeps the two's complement bits of a negative value.
std::array<std::uint8_t, 4> int32_bytes(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24)};
}

// Numerator first, then denominator, so 25/24 becomes 19 00 00 00 18 00 00 00.
std::array<std::uint8_t, 8> rational_bytes(sdk::Rational r) {
  auto n = int32_bytes(r.num);
  auto d = int32_bytes(r.den);
  return {n[0], n[1], n[2], n[3], d[0], d[1], d[2], d[3]};
}

// The dereference relies on check_hr throwing for kNoSuchObject; `step` names the lookup in the
// message.
const sdk::ClassDef& lookup_class(sdk::Dictionary& dict, const sdk::Auid& id, std::string_view step) {
  const sdk::ClassDef* c = dict.lookup_class(id);
  if (c == nullptr) check_hr(sdk::kNoSuchObject, step);
  return *c;
}

// Unlike create_instance, starts from a definition already looked up and reports the caller's own
// step.
sdk::ObjectPtr instance(sdk::Dictionary& dict, const sdk::ClassDef& c, std::string_view step) {
  return check_hr(dict.create_instance(c.id), step);
}

}  // namespace

// Divides the reference rate by the picture rate and reduces the result. Reference 24000/1001 with
// picture 24/1 gives 24000/24024, divided by 24 to 1000/1001. The products are formed in 64 bits
// and reduced before they are narrowed to 32.
sdk::Rational speed_ratio(sdk::Rational reference_rate, sdk::Rational picture_rate) {
  std::int64_t n = static_cast<std::int64_t>(picture_rate.den) * reference_rate.num;
  std::int64_t m = static_cast<std::int64_t>(picture_rate.num) * reference_rate.den;
  std::int64_t g = std::gcd(n < 0 ? -n : n, m < 0 ? -m : m);
  // The divisor is zero only when both products are, and dividing by it would be undefined.
  if (g == 0) return {static_cast<std::int32_t>(n), static_cast<std::int32_t>(m)};
  return {static_cast<std::int32_t>(n / g), static_cast<std::int32_t>(m / g)};
}

// Nests the clip in a sequence and the sequence in an operation group. The two levels run at
// different rates: the caller has already set the clip's length in picture-rate frames, while
// `length` is the group's span on the timeline. Takes ownership of the clip and returns the group
// in its place.
sdk::ObjectPtr build_rate_adapter(sdk::Dictionary& dict, const sdk::Object& data_def, sdk::ObjectPtr clip,
                                  sdk::Rational picture_rate, sdk::Rational reference_rate,
                                  std::int64_t length, bool is_sound) {
  // The one-clip input sequence and its rate attributes.
  sdk::ObjectPtr input = create_instance(dict, cls::kSequence);
  check_hr(ops::set_data_def(*input, data_def), "set rate adapter input definition");
  check_hr(ops::append_component(*input, std::move(clip)), "append rate adapter source clip");
  const AttributePair rate_attributes[] = {{u"_MIXMATCH_RATE_NUM", picture_rate.num},
                                           {u"_MIXMATCH_RATE_DENOM", picture_rate.den}};
  // Has to happen before the sequence is moved into the group, because `input` no longer holds it
  // afterwards.
  append_object_attributes(dict, *input, ids::kComponentAttributeList, rate_attributes);

  // The group around it.
  sdk::Object* op =
      dict.lookup_def(RefTarget::operation_defs, is_sound ? ids::kAudioWarp : ids::kMotionControl);
  if (op == nullptr) check_hr(sdk::kNoSuchObject, "lookup rate adapter operation");
  sdk::ObjectPtr group = create_instance(dict, cls::kOperationGroup);
  check_hr(ops::initialize_operation_group(*group, data_def, length, *op), "initialize motion control group");
  check_hr(ops::append_input_segment(*group, std::move(input)), "append motion control input");

  // Constant parameters.
  add_constant_parameter(dict, *group, ids::kMotionPulldown, int32_bytes(0));
  add_constant_parameter(dict, *group, ids::kMotionOutputFormat, int32_bytes(2));
  add_constant_parameter(dict, *group, ids::kPhase, int32_bytes(0));
  // The one parameter here that depends on the rates: a 25/1 reference over a 24/1 picture stores
  // 25/24.
  add_constant_parameter(dict, *group, ids::kSpeedRatio,
                         rational_bytes(speed_ratio(reference_rate, picture_rate)));
  add_constant_parameter(dict, *group, ids::kMotionInputFormat, int32_bytes(2));

  // Offset property.
  const sdk::PropertyDef* offset = group->class_def().find_property(ids::kOffsetMapAdjust);
  if (offset == nullptr) check_hr(sdk::kNoSuchObject, "lookup motion control offset");
  check_hr(ops::set_property_bytes(*group, *offset, rational_bytes({0, 1})), "set motion control offset");

  // Group attributes.
  const AttributePair group_attributes[] = {{u"_MIXMATCH_MOTIONADAPTER", 2},
                                            {u"_MFX_INPUT_FORMAT", 2},
                                            {u"_MFX_OUTPUT_FORMAT", 2},
                                            {u"_SFX_RENDER", 4},
                                            {u"_SFX_IGNORE_RENDER_SETTING", 1}};
  append_object_attributes(dict, *group, ids::kComponentAttributeList, group_attributes);
  return group;
}

// Wraps a component in a gain group of the same timeline length. One point makes a constant
// amplitude, several make a varying one; either way the group owns the component and is returned
// instead of it.
sdk::ObjectPtr build_audio_gain(sdk::Dictionary& dict, const sdk::Object& data_def, sdk::ObjectPtr clip,
                                std::int64_t length, const JobValue& gain) {
  // An empty array would otherwise fall through to the varying branch and yield a curve with no
  // points.
  if (gain.kind() != JobValue::Kind::array || gain.items().empty()) {
    throw Failure("a clip level must be a non-empty array");
  }
  sdk::Object* op = dict.lookup_def(RefTarget::operation_defs, ids::kAudioGain);
  if (op == nullptr) check_hr(sdk::kNoSuchObject, "lookup audio gain operation");
  sdk::ObjectPtr group = create_instance(dict, cls::kOperationGroup);
  check_hr(ops::initialize_operation_group(*group, data_def, length, *op), "initialize audio gain group");
  check_hr(ops::append_input_segment(*group, std::move(clip)), "append audio gain input");
  sdk::Object* amplitude = dict.lookup_def(RefTarget::parameter_defs, ids::kAmplitude);
  if (amplitude == nullptr) check_hr(sdk::kNoSuchObject, "lookup amplitude parameter");

  // Only "value" is read here, so a lone point needs no "time".
  if (gain.items().size() == 1) {
    auto value = rational_bytes(read_rational(require_field(gain.items()[0], "value")));
    sdk::ObjectPtr constant = create_instance(dict, cls::kConstantValue);
    check_hr(ops::initialize_constant_value(dict, *constant, *amplitude, value),
             "initialize constant amplitude");
    check_hr(ops::add_parameter(*group, std::move(constant)), "add constant amplitude");
    return group;
  }
  sdk::Object* interp = dict.lookup_def(RefTarget::interpolation_defs, ids::kLinearInterp);
  if (interp == nullptr) check_hr(sdk::kNoSuchObject, "lookup linear interpolation");
  sdk::ObjectPtr varying = create_instance(dict, cls::kVaryingValue);
  check_hr(ops::initialize_varying_value(*varying, *amplitude, *interp), "initialize varying amplitude");
  // Points go in as the array orders them. Each is initialized against the varying value first and
  // moved into it last, since `cp` cannot be used after the move.
  for (const JobValue& point : gain.items()) {
    sdk::Rational time = read_rational(require_field(point, "time"));
    auto value = rational_bytes(read_rational(require_field(point, "value")));
    sdk::ObjectPtr cp = create_instance(dict, cls::kControlPoint);
    check_hr(ops::initialize_control_point(dict, *cp, *varying, time, value), "initialize amplitude point");
    check_hr(ops::set_edit_hint(*cp, 1), "set amplitude point edit hint");  // proportional
    check_hr(ops::add_control_point(*varying, std::move(cp)), "add amplitude point");
  }
  check_hr(ops::add_parameter(*group, std::move(varying)), "add varying amplitude");
  return group;
}

// Builds one slot for one channel of a track; `channel` indexes the source's audio slots and is
// ignored for picture. The slot joins the composition before its clips are laid, and nothing is
// rolled back if a later clip throws.
void append_track_slot(sdk::File& file, sdk::Object& composition, const JobValue& track,
                       const SourceRegistry& registry, std::uint32_t slot_id, std::uint32_t channel,
                       sdk::Rational composition_rate) {
  sdk::Dictionary& dict = file.dictionary();
  // Kind, rates.
  const bool is_sound = require_field(track, "kind").text() == "audio";
  const sdk::Rational track_rate = read_rational(require_field(track, "rate"));
  bool composition_flag = false;
  if (is_sound) {
    // One clip whose source also has picture moves the whole sound track to the composition rate.
    // This is settled before the slot is made because a slot has a single rate. Unregistered
    // sources are passed over here and raise a failure when their clip is laid.
    for (const JobValue& clip : require_field(track, "clips").items()) {
      auto it = registry.find(std::string(require_field(clip, "sourceId").text()));
      if (it != registry.end() && it->second.picture_slot_id != 0) {
        composition_flag = true;
        break;
      }
    }
  }
  const sdk::Rational slot_rate = composition_flag ? composition_rate : track_rate;
  // Equals slot_rate whenever an adapter is built: a sound adapter needs a source with picture,
  // which has already set composition_flag, and a picture slot keeps the track rate.
  const sdk::Rational reference_rate = is_sound ? composition_rate : track_rate;

  // Definitions and the sequence.
  sdk::Object* data_def =
      dict.lookup_def(RefTarget::data_defs, is_sound ? sdk::datadef::kSound : sdk::datadef::kPicture);
  if (data_def == nullptr) check_hr(sdk::kNoSuchObject, "lookup track definition");
  const sdk::ClassDef& sequence_class = lookup_class(dict, cls::kSequence, "lookup sequence");
  const sdk::ClassDef& clip_class = lookup_class(dict, cls::kSourceClip, "lookup source clip");
  const sdk::ClassDef& filler_class = lookup_class(dict, cls::kFiller, "lookup filler");
  sdk::ObjectPtr sequence_owned = instance(dict, sequence_class, "create sequence");
  check_hr(ops::set_data_def(*sequence_owned, *data_def), "set sequence definition");

  // The slot.
  std::u16string name = utf8_to_utf16(require_field(track, "name").text());
  // Taken before the owning pointer is moved into the slot; the loop keeps appending clips through
  // this reference.
  sdk::Object& sequence = *sequence_owned;
  check_hr(ops::append_new_timeline_slot(dict, composition, slot_rate, std::move(sequence_owned), slot_id,
                                         name, 0),
           "append timeline slot");

  // Clips in array order; each is finished once appended, and goes to the file.
  const double f = timing::track_to_composition(track_rate, composition_rate);
  // End of the material laid so far, counted in frames of the slot rate.
  std::int64_t cursor = 0;
  for (const JobValue& clip : require_field(track, "clips").items()) {
    const std::int64_t rs = require_field(clip, "recordStartFrames").as_int();
    const std::int64_t d = require_field(clip, "durationFrames").as_int();
    std::int64_t start = rs, len = d;
    if (composition_flag) {
      // Both ends are scaled and the length is their difference, so adjoining clips stay
      // adjoining. At 30 to 24 frames, clips 0-3 and 3-6 become 0-2 and 2-5; scaling each duration
      // of 3 alone would give 2 twice and end at 4.
      start = checked_frames(timing::scaled(rs, f));
      len = checked_frames(timing::scaled(rs + d, f)) - start;
    }
    // Components follow one another by length alone, so empty time needs a filler: with the cursor
    // at 5 and a start of 12 it is 7 long. This relies on clips coming in record order without
    // overlap, as a zero or negative gap adds nothing.
    if (const std::int64_t gap = start - cursor; gap > 0) {
      sdk::ObjectPtr filler = instance(dict, filler_class, "create gap");
      check_hr(ops::set_data_def(*filler, *data_def), "set gap definition");
      check_hr(ops::set_length(*filler, gap), "set gap length");
      check_hr(ops::append_component(sequence, std::move(filler)), "append gap");
    }
    // Advanced before the branches below, so a clip replaced by filler still takes up its time.
    cursor = start + len;
    auto it = registry.find(std::string(require_field(clip, "sourceId").text()));
    if (it == registry.end()) throw Failure("clip references media without this essence");
    const SourceEntry& source = it->second;

    // A source with fewer channels than the track leaves a filler of the clip's length, which
    // keeps later clips in place. With one audio slot, channel 0 gets a clip and channel 1 this
    // filler; gain and adapter are skipped.
    if (is_sound && channel >= source.audio_slot_ids.size()) {
      sdk::ObjectPtr filler = instance(dict, filler_class, "create absent audio channel");
      sdk::Object* sound = dict.lookup_def(RefTarget::data_defs, sdk::datadef::kSound);
      if (sound == nullptr) check_hr(sdk::kNoSuchObject, "set absent audio channel definition");
      check_hr(ops::set_data_def(*filler, *sound), "set absent audio channel definition");
      check_hr(ops::set_length(*filler, len), "set absent audio channel length");
      check_hr(ops::append_component(sequence, std::move(filler)), "append absent audio channel");
      check_hr(file.write_out(sequence, sdk::pid::kSequenceComponents), "write clip");
      continue;
    }

    bool adapter = false;
    if (is_sound) {
      // Sound is adapted only when its source has picture at a rate other than the composition's;
      // sound from a source without picture is laid directly.
      adapter = source.picture_slot_id != 0 && !same_rate(source.picture_rate, composition_rate);
    } else {
      adapter = !same_rate(source.picture_rate, track_rate);
    }
    std::int64_t clip_length = len;
    // Starts from the unscaled duration `d`, because the conversion goes from track rate to
    // picture rate. 100 frames at 24/1 with a 25/1 picture need 104.17, rounded up to 105, so the
    // input covers the group's span.
    if (adapter) clip_length = checked_frames(timing::adapter_length(d, track_rate, source.picture_rate));
    sdk::ObjectPtr source_clip = instance(dict, clip_class, "create source clip");
    std::int32_t referenced = is_sound ? source.audio_slot_ids[channel] : source.picture_slot_id;
    // Zero marks an absent slot, as when a picture track uses a source that has only audio.
    if (referenced == 0) throw Failure("clip references media without this essence");
    std::int64_t ss = require_field(clip, "sourceStartFrames").as_int();
    if (is_sound) {
      // Slot ids and rates are separate arrays under the same index, so the earlier check on the
      // ids does not cover this one.
      if (channel >= source.audio_rates.size()) throw Failure("native audio rate is absent");
      // Sound starts are counted in the channel's own rate: frame 48 at 24/1 becomes 96000 at
      // 48000/1. Picture starts pass unchanged.
      ss = checked_frames(timing::sound_source_start(ss, track_rate, source.audio_rates[channel]));
    }
    check_hr(ops::set_source_reference(*source_clip,
                                       {source.master_mob_id, static_cast<std::uint32_t>(referenced), ss}),
             "set clip source");
    check_hr(ops::set_data_def(*source_clip, *data_def), "set clip definition");
    check_hr(ops::set_length(*source_clip, clip_length), "set clip length");

    // From here `component` owns the outermost object. The adapter goes inside and the gain
    // outside, so the gain spans `len` timeline frames even when the clip within has another
    // length.
    sdk::ObjectPtr component = std::move(source_clip);
    if (adapter) {
      component = build_rate_adapter(dict, *data_def, std::move(component), source.picture_rate,
                                     reference_rate, len, is_sound);
    }
    if (is_sound && clip.has("gain")) {
      component = build_audio_gain(dict, *data_def, std::move(component), len, *clip.find("gain"));
    }
    check_hr(ops::append_component(sequence, std::move(component)), "append clip");
    check_hr(file.write_out(sequence, sdk::pid::kSequenceComponents), "write clip");
  }
}

}  // namespace rovuvirod::aaf
