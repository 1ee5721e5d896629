/*
 * Builds and edits the metadata objects of an AAF file (mobs, slots, components, descriptors,
 * definitions, effect parameters) through typed helpers over a generic property store. A helper
 * tests the class of its target with is_a, then writes properties keyed by pid, and reports the
 * outcome as an Hr or as an HrResult holding a pointer to the attached child. New objects come
 * from the Dictionary, are filled while detached, and are then moved into a parent, which owns
 * them from that point. Definitions are referenced by weak keys or stored ids instead, so they
 * have to be initialized, and where a lookup is made registered in the dictionary, before anything
 * that refers to them. Raw value bytes are stored together with a type id taken from a parameter
 * definition or given by the caller.
 */
#include "rovuvirod/platform/aaf/operations.h"

#include "rovuvirod/platform/aaf/baseline.h"

namespace rovuvirod::platform::aaf::ops {
namespace {

// Serialises text as UTF-16 little-endian with a two-byte zero terminator, whatever the host byte
// order, because each unit is split by shifting. "A" (0x0041) gives 41 00 00 00, and an empty
// string still gives the two terminator bytes.
std::vector<std::uint8_t> utf16_value(std::u16string_view s) {
  std::vector<std::uint8_t> b;
  b.reserve(s.size() * 2 + 2);
  for (char16_t c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// The type of a parameter definition's values (zero when not known).
Auid parameter_type(const Object& parameter_def) {
  // The key is the 16-byte id that initialize_parameter_def wrote. The size test has to come
  // before the fixed-extent span is built, since that span requires exactly 16 bytes.
  auto key = parameter_def.weak_key(pid::kParameterDefType);
  if (!key || key->size() != 16) return {};
  return Auid::from_bytes(std::span<const std::uint8_t, 16>(key->data(), 16));
}

// Drops the pointer from an attach result, for callers that report just success or the error code.
Hr status(const HrResult<Object*>& r) {
  return r ? kOk : r.error();
}

}  // namespace

// Takes the mob by value, so a caller that moved it in does not get it back on failure. The null
// test stands before is_a because the class test dereferences the pointer. The returned pointer is
// a borrowed handle for further edits.
HrResult<Object*> add_mob(Object& header, ObjectPtr mob) {
  if (!header.is_a(cls::kHeader) || mob == nullptr || !mob->is_a(cls::kMob))
    return std::unexpected(kWrongClass);
  Object* content = header.strong(pid::kHeaderContent);
  // The content object must already hang off the header; it is not created on demand here.
  if (content == nullptr) return std::unexpected(kNoSuchObject);
  return content->append_strong(pid::kContentMobs, std::move(mob));
}

Hr set_operational_pattern(Object& header, const Auid& pattern) {
  if (!header.is_a(cls::kHeader)) return kWrongClass;
  return header.set_auid(pid::kHeaderOperationalPattern, pattern);
}

// Returns a view, not a copy, and an empty one when the header has no content object, so callers
// can loop without a separate test.
std::span<const ObjectPtr> mobs(const Object& header) {
  Object* content = header.strong(pid::kHeaderContent);
  if (content == nullptr) return {};
  return content->strong_items(pid::kContentMobs);
}

Hr set_mob_id(Object& mob, const MobId& id) {
  if (!mob.is_a(cls::kMob)) return kWrongClass;
  return mob.set_mob_id(pid::kMobId, id);
}

Hr set_name(Object& mob, std::u16string_view name) {
  if (!mob.is_a(cls::kMob)) return kWrongClass;
  return mob.set_string(pid::kMobName, name);
}

Hr set_usage_code(Object& mob, const Auid& usage) {
  if (!mob.is_a(cls::kMob)) return kWrongClass;
  return mob.set_auid(pid::kMobUsageCode, usage);
}

// Builds a name/value pair as a tagged value and attaches it to the mob as the last step. An error
// in creation, type lookup or initialization therefore leaves the mob's comments as they were.
// Nothing here looks for an existing comment with the same name, so repeated calls add further
// entries.
Hr append_comment(Dictionary& dict, Object& mob, std::u16string_view name, std::u16string_view value) {
  if (!mob.is_a(cls::kMob)) return kWrongClass;
  auto tagged = dict.create_instance(cls::kTaggedValue);
  if (!tagged) return tagged.error();
  const TypeDef* string_type = dict.lookup_type(type::kString);
  if (string_type == nullptr) return kNoSuchObject;
  // The value bytes must match the type id stored beside them, which is why the text goes through
  // utf16_value when the type is the string type.
  if (Hr hr = initialize_tagged_value(**tagged, name, *string_type, utf16_value(value)); failed(hr))
    return hr;
  return status(mob.append_strong(pid::kMobUserComments, std::move(*tagged)));
}

// Wraps a segment in a new timeline slot and returns the slot, not the segment. The slot id is not
// compared with those already on the mob, so the caller keeps ids unique; lookup_slot would find
// just the first of two equal ones.
HrResult<Object*> append_new_timeline_slot(Dictionary& dict, Object& mob, Rational edit_rate,
                                           ObjectPtr segment, std::uint32_t slot_id, std::u16string_view name,
                                           std::int64_t origin) {
  if (!mob.is_a(cls::kMob) || segment == nullptr || !segment->is_a(cls::kSegment)) {
    return std::unexpected(kWrongClass);
  }
  auto slot = dict.create_instance(cls::kTimelineMobSlot);
  if (!slot) return std::unexpected(slot.error());
  // Refers to the slot object itself, so it must be used before the owning pointer is moved into
  // the mob below.
  Object& s = **slot;
  s.set_u32(pid::kSlotId, slot_id);
  s.set_string(pid::kSlotName, name);
  s.set_rational(pid::kTimelineSlotEditRate, edit_rate);
  s.set_i64(pid::kTimelineSlotOrigin, origin);
  // The segment goes into the slot before the slot goes into the mob, so a refusal here leaves the
  // mob without a half-built slot.
  if (auto r = s.set_strong(pid::kSlotSegment, std::move(segment)); !r) return std::unexpected(r.error());
  return mob.append_strong(pid::kMobSlots, std::move(*slot));
}

// Linear search in stored order, returning a pointer still owned by the mob. A slot without a
// stored id matches nothing, not even a search for 0.
HrResult<Object*> lookup_slot(const Object& mob, std::uint32_t slot_id) {
  if (!mob.is_a(cls::kMob)) return std::unexpected(kWrongClass);
  for (const auto& s : mob.strong_items(pid::kMobSlots)) {
    if (s->get_u32(pid::kSlotId) == slot_id) return s.get();
  }
  return std::unexpected(kNoSuchObject);
}

// Changes the id that lookup_slot searches by. Source clips that already name the old id through
// set_source_reference are not updated.
Hr set_slot_id(Object& slot, std::uint32_t slot_id) {
  if (!slot.is_a(cls::kMobSlot)) return kWrongClass;
  return slot.set_u32(pid::kSlotId, slot_id);
}

Hr set_physical_num(Object& slot, std::uint32_t number) {
  if (!slot.is_a(cls::kMobSlot)) return kWrongClass;
  return slot.set_u32(pid::kSlotPhysicalTrackNumber, number);
}

// Sets a single descriptor rather than appending to a list, unlike the locators that
// append_locator adds beneath it.
HrResult<Object*> set_essence_descriptor(Object& source_mob, ObjectPtr descriptor) {
  if (!source_mob.is_a(cls::kSourceMob) || descriptor == nullptr ||
      !descriptor->is_a(cls::kEssenceDescriptor)) {
    return std::unexpected(kWrongClass);
  }
  return source_mob.set_strong(pid::kSourceMobEssenceDescription, std::move(descriptor));
}

// Creates a timecode component, fills it, and hands it to append_new_timeline_slot as the segment
// of an unnamed slot with origin 0. The class test is narrower than the one there: a mob that is
// not a source mob is refused.
HrResult<Object*> append_timecode_slot(Dictionary& dict, Object& source_mob, Rational edit_rate,
                                       std::uint32_t slot_id, const Timecode& start, std::int64_t length) {
  if (!source_mob.is_a(cls::kSourceMob)) return std::unexpected(kWrongClass);
  auto tc = dict.create_instance(cls::kTimecode);
  if (!tc) return std::unexpected(tc.error());
  // Has to run before the move in the next call. A negative length ends here with kBadSize, before
  // any slot is made.
  if (Hr hr = initialize_timecode(dict, **tc, length, start); failed(hr)) return std::unexpected(hr);
  return append_new_timeline_slot(dict, source_mob, edit_rate, std::move(*tc), slot_id, u"", 0);
}

Hr set_data_def(Object& component, const Object& data_def) {
  if (!component.is_a(cls::kComponent) || !data_def.is_a(cls::kDataDefinition)) return kWrongClass;
  return component.set_weak(pid::kComponentDataDef, data_def);
}

// Zero is accepted and negative lengths are refused. initialize_timecode and
// initialize_operation_group go through this function and so inherit the rule.
Hr set_length(Object& component, std::int64_t length) {
  if (!component.is_a(cls::kComponent)) return kWrongClass;
  if (length < 0) return kBadSize;
  return component.set_i64(pid::kComponentLength, length);
}

HrResult<Object*> append_component(Object& sequence, ObjectPtr component) {
  if (!sequence.is_a(cls::kSequence) || component == nullptr || !component->is_a(cls::kComponent)) {
    return std::unexpected(kWrongClass);
  }
  // The sequence's length follows its components: a transition overlaps its
  // neighbours and takes its length away, anything else adds it.
  std::int64_t length = sequence.get_i64(pid::kComponentLength).value_or(0);
  // Read before the component is moved away, as the pointer is not usable afterwards. A missing
  // length counts as 0. Appending a clip of 100, a transition of 10 and a clip of 50 takes the
  // sequence through 100, 90 and 140.
  std::int64_t add = component->get_i64(pid::kComponentLength).value_or(0);
  length = component->is_a(cls::kTransition) ? length - add : length + add;
  auto r = sequence.append_strong(pid::kSequenceComponents, std::move(component));
  // The total is stored after the append has succeeded, so a refused component does not change the
  // sequence's length.
  if (r) sequence.set_i64(pid::kComponentLength, length);
  return r;
}

// Points a clip at a slot of another mob by id, not by pointer. Neither the mob nor the slot is
// looked up, so the reference may be set before its target exists.
Hr set_source_reference(Object& source_clip, const SourceRef& ref) {
  if (!source_clip.is_a(cls::kSourceClip)) return kWrongClass;
  source_clip.set_mob_id(pid::kSourceReferenceSourceId, ref.mob);
  source_clip.set_u32(pid::kSourceReferenceSlotId, ref.slot);
  return source_clip.set_i64(pid::kSourceClipStartTime, ref.start);
}

Hr set_channel_ids(Object& source_reference, std::span<const std::uint32_t> ids) {
  if (!source_reference.is_a(cls::kSourceReference)) return kWrongClass;
  return source_reference.set_u32_array(pid::kSourceReferenceChannelIds, ids);
}

Hr set_mono_source_slot_ids(Object& source_reference, std::span<const std::uint32_t> ids) {
  if (!source_reference.is_a(cls::kSourceReference)) return kWrongClass;
  return source_reference.set_u32_array(pid::kSourceReferenceMonoSourceSlotIds, ids);
}

// Fills a timecode that already exists, usually a detached one from the dictionary. The timecode
// data definition must be registered beforehand; if it is missing, the function returns before
// writing anything.
Hr initialize_timecode(Dictionary& dict, Object& timecode, std::int64_t length, const Timecode& value) {
  if (!timecode.is_a(cls::kTimecode)) return kWrongClass;
  Object* def = dict.lookup_def(RefTarget::data_defs, datadef::kTimecode);
  if (def == nullptr) return kNoSuchObject;
  timecode.set_weak(pid::kComponentDataDef, *def);
  // A negative length stops here, with the data definition already set but start, fps and drop
  // untouched.
  if (Hr hr = set_length(timecode, length); failed(hr)) return hr;
  timecode.set_i64(pid::kTimecodeStart, value.start);
  timecode.set_u16(pid::kTimecodeFps, value.fps);
  return timecode.set_bool(pid::kTimecodeDrop, value.drop);
}

namespace {
// Turns the class test into an Hr for the early-return pattern used below. Classes derived from
// the one asked for must pass too: initialize_parameter_def relies on a parameter definition also
// counting as a definition object.
Hr check(const Object& o, const Auid& c) {
  return o.is_a(c) ? kOk : kWrongClass;
}
}  // namespace

// Height comes before width here and in the two view setters below. Both have the same type, so a
// swap compiles silently: a 1920 by 1080 picture is passed as 1080, 1920.
Hr set_stored_view(Object& d, std::uint32_t height, std::uint32_t width) {
  if (Hr hr = check(d, cls::kDigitalImageDescriptor); failed(hr)) return hr;
  d.set_u32(pid::kImageStoredHeight, height);
  return d.set_u32(pid::kImageStoredWidth, width);
}

// The offsets are stored as signed values, unlike the sizes, so a negative x or y keeps its sign.
Hr set_sampled_view(Object& d, std::uint32_t height, std::uint32_t width, std::int32_t x, std::int32_t y) {
  if (Hr hr = check(d, cls::kDigitalImageDescriptor); failed(hr)) return hr;
  d.set_u32(pid::kImageSampledHeight, height);
  d.set_u32(pid::kImageSampledWidth, width);
  d.set_i32(pid::kImageSampledXOffset, x);
  return d.set_i32(pid::kImageSampledYOffset, y);
}

Hr set_display_view(Object& d, std::uint32_t height, std::uint32_t width, std::int32_t x, std::int32_t y) {
  if (Hr hr = check(d, cls::kDigitalImageDescriptor); failed(hr)) return hr;
  d.set_u32(pid::kImageDisplayHeight, height);
  d.set_u32(pid::kImageDisplayWidth, width);
  d.set_i32(pid::kImageDisplayXOffset, x);
  return d.set_i32(pid::kImageDisplayYOffset, y);
}

Hr set_image_aspect_ratio(Object& d, Rational ratio) {
  if (Hr hr = check(d, cls::kDigitalImageDescriptor); failed(hr)) return hr;
  return d.set_rational(pid::kImageAspectRatio, ratio);
}

Hr set_compression(Object& d, const Auid& compression) {
  if (Hr hr = check(d, cls::kDigitalImageDescriptor); failed(hr)) return hr;
  return d.set_auid(pid::kImageCompression, compression);
}

// Accepts one or two line numbers; an empty or longer list gives kBadSize and leaves the
// descriptor unchanged.
Hr set_video_line_map(Object& d, std::span<const std::int32_t> lines) {
  if (Hr hr = check(d, cls::kDigitalImageDescriptor); failed(hr)) return hr;
  if (lines.empty() || lines.size() > 2) return kBadSize;
  // The array setter takes unsigned elements, so the signed values are converted modulo 2^32. The
  // bit pattern survives: -1 is stored as 0xFFFFFFFF and reads back as -1 when taken as signed
  // 32-bit.
  std::vector<std::uint32_t> v(lines.begin(), lines.end());
  return d.set_u32_array(pid::kImageVideoLineMap, v);
}

// This and the two subsampling setters require a CDCI descriptor, a narrower condition than the
// digital image class that the view setters test.
Hr set_component_width(Object& d, std::int32_t width) {
  if (Hr hr = check(d, cls::kCdciDescriptor); failed(hr)) return hr;
  return d.set_i32(pid::kCdciComponentWidth, width);
}

Hr set_horizontal_subsampling(Object& d, std::uint32_t factor) {
  if (Hr hr = check(d, cls::kCdciDescriptor); failed(hr)) return hr;
  return d.set_u32(pid::kCdciHorizontalSubsampling, factor);
}

Hr set_vertical_subsampling(Object& d, std::uint32_t factor) {
  if (Hr hr = check(d, cls::kCdciDescriptor); failed(hr)) return hr;
  return d.set_u32(pid::kCdciVerticalSubsampling, factor);
}

Hr set_sample_rate(Object& d, Rational rate) {
  if (Hr hr = check(d, cls::kFileDescriptor); failed(hr)) return hr;
  return d.set_rational(pid::kFileSampleRate, rate);
}

Hr set_file_length(Object& d, std::int64_t length) {
  if (Hr hr = check(d, cls::kFileDescriptor); failed(hr)) return hr;
  return d.set_i64(pid::kFileLength, length);
}

// Keeps a weak reference, so the container definition remains owned elsewhere and both arguments
// need their own class test.
Hr set_container_format(Object& d, const Object& container_def) {
  if (Hr hr = check(d, cls::kFileDescriptor); failed(hr)) return hr;
  if (!container_def.is_a(cls::kContainerDefinition)) return kWrongClass;
  return d.set_weak(pid::kFileContainerFormat, container_def);
}

// Gives the PCM properties a starting value of zero. Call it before the individual setters, since
// running it later would overwrite the channel count, sampling rate, bit depth, block align and
// average rate they stored.
Hr initialize_pcm(Object& d) {
  if (Hr hr = check(d, cls::kPcmDescriptor); failed(hr)) return hr;
  d.set_u32(pid::kSoundQuantizationBits, 0);
  // Zero is written as 0/1 so that the denominator is not zero.
  d.set_rational(pid::kSoundAudioSamplingRate, Rational{0, 1});
  d.set_u32(pid::kSoundChannels, 0);
  d.set_u16(pid::kPcmBlockAlign, 0);
  return d.set_u32(pid::kPcmAverageBps, 0);
}

// This, the sampling rate and the quantization bits belong to the general sound descriptor, so
// they are not limited to PCM. Block align and average rate further down do require a PCM
// descriptor.
Hr set_channel_count(Object& d, std::uint32_t channels) {
  if (Hr hr = check(d, cls::kSoundDescriptor); failed(hr)) return hr;
  return d.set_u32(pid::kSoundChannels, channels);
}

Hr set_audio_sampling_rate(Object& d, Rational rate) {
  if (Hr hr = check(d, cls::kSoundDescriptor); failed(hr)) return hr;
  return d.set_rational(pid::kSoundAudioSamplingRate, rate);
}

Hr set_quantization_bits(Object& d, std::uint32_t bits) {
  if (Hr hr = check(d, cls::kSoundDescriptor); failed(hr)) return hr;
  return d.set_u32(pid::kSoundQuantizationBits, bits);
}

Hr set_block_align(Object& d, std::uint32_t align) {
  if (Hr hr = check(d, cls::kPcmDescriptor); failed(hr)) return hr;
  return d.set_u16(pid::kPcmBlockAlign, static_cast<std::uint16_t>(align));
}

Hr set_average_bps(Object& d, std::uint32_t bps) {
  if (Hr hr = check(d, cls::kPcmDescriptor); failed(hr)) return hr;
  return d.set_u32(pid::kPcmAverageBps, bps);
}

// Adds to a list, so a descriptor can carry several locators; call order becomes list order.
HrResult<Object*> append_locator(Object& descriptor, ObjectPtr locator) {
  if (!descriptor.is_a(cls::kEssenceDescriptor) || locator == nullptr || !locator->is_a(cls::kLocator)) {
    return std::unexpected(kWrongClass);
  }
  return descriptor.append_strong(pid::kDescriptorLocators, std::move(locator));
}

// Chooses the property from the locator's class: a network locator stores the text as its URL, a
// text locator as its name. Any other class is refused, because there is no property to hold the
// text.
Hr set_path(Object& locator, std::u16string_view path) {
  if (locator.is_a(cls::kNetworkLocator)) return locator.set_string(pid::kNetworkLocatorUrl, path);
  if (locator.is_a(cls::kTextLocator)) return locator.set_string(pid::kTextLocatorName, path);
  return kWrongClass;
}

// Writes the id under which the definition is later referred to. Functions that copy it through
// def_auid need this call to have happened first.
Hr initialize_def(Object& def, const Auid& id, std::u16string_view name, std::u16string_view description) {
  if (Hr hr = check(def, cls::kDefinitionObject); failed(hr)) return hr;
  def.set_auid(pid::kDefIdentification, id);
  def.set_string(pid::kDefName, name);
  return def.set_string(pid::kDefDescription, description);
}

Hr initialize_parameter_def(Object& def, const Auid& id, std::u16string_view name,
                            std::u16string_view description, const TypeDef& type) {
  // Tested ahead of initialize_def, whose own check is wider; otherwise a definition of another
  // kind would get its id and names written before being refused.
  if (Hr hr = check(def, cls::kParameterDefinition); failed(hr)) return hr;
  if (Hr hr = initialize_def(def, id, name, description); failed(hr)) return hr;
  auto key = type.id.bytes();
  // Stores the type as a weak key made of its id bytes. parameter_type reads this key back to
  // label the values of constants and control points.
  return def.set_weak_key(pid::kParameterDefType, pid::kMetaIdentification, key);
}

Hr set_operation_data_def(Object& op, const Object& data_def) {
  if (Hr hr = check(op, cls::kOperationDefinition); failed(hr)) return hr;
  if (!data_def.is_a(cls::kDataDefinition)) return kWrongClass;
  return op.set_weak(pid::kOperationDefDataDef, data_def);
}

Hr set_is_time_warp(Object& op, bool time_warp) {
  if (Hr hr = check(op, cls::kOperationDefinition); failed(hr)) return hr;
  return op.set_bool(pid::kOperationDefIsTimeWarp, time_warp);
}

Hr set_category(Object& op, const Auid& category) {
  if (Hr hr = check(op, cls::kOperationDefinition); failed(hr)) return hr;
  return op.set_auid(pid::kOperationDefCategory, category);
}

Hr set_number_inputs(Object& op, std::int32_t inputs) {
  if (Hr hr = check(op, cls::kOperationDefinition); failed(hr)) return hr;
  return op.set_i32(pid::kOperationDefNumberInputs, inputs);
}

Hr set_bypass(Object& op, std::uint32_t bypass) {
  if (Hr hr = check(op, cls::kOperationDefinition); failed(hr)) return hr;
  return op.set_u32(pid::kOperationDefBypass, bypass);
}

// Lists the parameter definition on the operation by weak reference. This describes which
// parameters the operation has; actual values are attached to a group with add_parameter.
Hr add_parameter_def(Object& op, const Object& parameter_def) {
  if (Hr hr = check(op, cls::kOperationDefinition); failed(hr)) return hr;
  if (!parameter_def.is_a(cls::kParameterDefinition)) return kWrongClass;
  return op.append_weak(pid::kOperationDefParameters, parameter_def);
}

// Gives the zero id when the definition has none, so callers cannot tell a missing id from a
// stored zero one.
Auid def_auid(const Object& def) {
  return def.get_auid(pid::kDefIdentification).value_or(Auid{});
}

// Links a group to its data and operation definitions. All three class tests run before the first
// write, so a wrong object leaves the group unchanged.
Hr initialize_operation_group(Object& group, const Object& data_def, std::int64_t length,
                              const Object& operation_def) {
  if (Hr hr = check(group, cls::kOperationGroup); failed(hr)) return hr;
  if (!data_def.is_a(cls::kDataDefinition) || !operation_def.is_a(cls::kOperationDefinition))
    return kWrongClass;
  group.set_weak(pid::kComponentDataDef, data_def);
  // A negative length returns here, after the data definition is set and before the operation is
  // linked.
  if (Hr hr = set_length(group, length); failed(hr)) return hr;
  return group.set_weak(pid::kOperationGroupOperation, operation_def);
}

// Inputs are stored in call order. Their number is not compared with the count set by
// set_number_inputs.
HrResult<Object*> append_input_segment(Object& group, ObjectPtr segment) {
  if (!group.is_a(cls::kOperationGroup) || segment == nullptr || !segment->is_a(cls::kSegment)) {
    return std::unexpected(kWrongClass);
  }
  return group.append_strong(pid::kOperationGroupInputs, std::move(segment));
}

HrResult<Object*> add_parameter(Object& group, ObjectPtr parameter) {
  if (!group.is_a(cls::kOperationGroup) || parameter == nullptr || !parameter->is_a(cls::kParameter)) {
    return std::unexpected(kWrongClass);
  }
  return group.append_strong(pid::kOperationGroupParameters, std::move(parameter));
}

// Stores the value bytes as given, labelled with the type named by the parameter definition. No
// conversion takes place, so the caller must already have encoded them in that type's layout.
Hr initialize_constant_value(Dictionary& dict, Object& constant, const Object& parameter_def,
                             std::span<const std::uint8_t> value) {
  (void)dict;
  if (Hr hr = check(constant, cls::kConstantValue); failed(hr)) return hr;
  if (!parameter_def.is_a(cls::kParameterDefinition)) return kWrongClass;
  constant.set_auid(pid::kParameterDefinition, def_auid(parameter_def));
  return constant.set_indirect(pid::kConstantValueValue, parameter_type(parameter_def), value);
}

// Records which parameter varies and how it is interpolated. It must precede
// initialize_control_point, which reads the stored parameter id back to find the value type.
Hr initialize_varying_value(Object& varying, const Object& parameter_def, const Object& interpolation_def) {
  if (Hr hr = check(varying, cls::kVaryingValue); failed(hr)) return hr;
  if (!parameter_def.is_a(cls::kParameterDefinition) ||
      !interpolation_def.is_a(cls::kInterpolationDefinition)) {
    return kWrongClass;
  }
  varying.set_auid(pid::kParameterDefinition, def_auid(parameter_def));
  return varying.set_weak(pid::kVaryingValueInterpolation, interpolation_def);
}

// Fills a point but does not attach it; varying is just read here, and add_control_point does the
// attaching.
Hr initialize_control_point(Dictionary& dict, Object& point, const Object& varying, Rational time,
                            std::span<const std::uint8_t> value) {
  if (Hr hr = check(point, cls::kControlPoint); failed(hr)) return hr;
  if (!varying.is_a(cls::kVaryingValue)) return kWrongClass;
  auto def_id = varying.get_auid(pid::kParameterDefinition);
  // The path runs from the varying value's stored id to the definition in the dictionary, and from
  // there to its type. A missing id and an unregistered definition both end as kNoSuchObject,
  // before the point is written.
  const Object* def = def_id ? dict.lookup_def(RefTarget::parameter_defs, *def_id) : nullptr;
  if (def == nullptr) return kNoSuchObject;
  point.set_rational(pid::kControlPointTime, time);
  return point.set_indirect(pid::kControlPointValue, parameter_type(*def), value);
}

Hr set_edit_hint(Object& point, std::uint8_t hint) {
  if (Hr hr = check(point, cls::kControlPoint); failed(hr)) return hr;
  return point.set_u8(pid::kControlPointEditHint, hint);
}

// Appends without comparing times, so the caller adds points in the order they should be stored.
HrResult<Object*> add_control_point(Object& varying, ObjectPtr point) {
  if (!varying.is_a(cls::kVaryingValue) || point == nullptr || !point->is_a(cls::kControlPoint)) {
    return std::unexpected(kWrongClass);
  }
  return varying.append_strong(pid::kVaryingValuePoints, std::move(point));
}

// Takes the type directly instead of through a parameter definition, as a tagged value has none.
// The bytes must already be in that type's layout.
Hr initialize_tagged_value(Object& tagged, std::u16string_view name, const TypeDef& type,
                           std::span<const std::uint8_t> value) {
  if (Hr hr = check(tagged, cls::kTaggedValue); failed(hr)) return hr;
  tagged.set_string(pid::kTaggedValueName, name);
  return tagged.set_indirect(pid::kTaggedValueValue, type.id, value);
}

// Hands a whole list of owned children to the caller, and put_object_list can store one back. The
// property must hold a strong vector and belong to a class the object is an instance of, and
// property.owner must not be null.
HrResult<std::vector<ObjectPtr>> take_object_list(Object& object, const PropertyDef& property) {
  if (property.form != Form::strong_vector || !object.is_a(property.owner->id))
    return std::unexpected(kBadProperty);
  // Separates an absent property, which is an error, from one that is present with an empty list.
  if (!object.has(property.pid)) return std::unexpected(kPropNotPresent);
  return object.take_strong_items(property.pid);
}

// Replaces the list as a whole rather than adding to it, and creates the property when the object
// lacks it. An empty list therefore leaves the property present, so a later take_object_list does
// not report it as absent.
Hr put_object_list(Object& object, const PropertyDef& property, std::vector<ObjectPtr> list) {
  if (property.form != Form::strong_vector || !object.is_a(property.owner->id)) return kBadProperty;
  Property* p = object.find(property.pid);
  if (p == nullptr) {
    Property fresh;
    fresh.pid = property.pid;
    fresh.form = Form::strong_vector;
    object.properties().push_back(std::move(fresh));
    // The pointer is taken after push_back, since growing the vector can move its elements and
    // would invalidate an earlier one.
    p = &object.properties().back();
  }
  p->objects = std::move(list);
  return kOk;
}

// Raw write for plain data properties. Strong vectors and other forms are refused, so object
// references cannot be overwritten with bytes by this route.
Hr set_property_bytes(Object& object, const PropertyDef& property, std::span<const std::uint8_t> value) {
  if (property.form != Form::data || !object.is_a(property.owner->id)) return kBadProperty;
  return object.set_data(property.pid, value);
}

}  // namespace rovuvirod::platform::aaf::ops
