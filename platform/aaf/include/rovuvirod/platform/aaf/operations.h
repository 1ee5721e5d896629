// Typed operations on the objects of an AAF file, one per toolkit call the
// interchange tool makes: mobs and slots, segments, descriptors, locators,
// definitions, operation groups, parameters, control points and tagged
// values. Each checks the class of the object it is given (kWrongClass) and
// answers with a result code.
//
// Objects handed over as ObjectPtr are owned by their new parent from then
// on; the raw pointers returned stay valid while the file lives.
#pragma once

#include <span>
#include <string_view>

#include "rovuvirod/platform/aaf/model.h"

namespace rovuvirod::platform::aaf::ops {

// Header and content
HrResult<Object*> add_mob(Object& header, ObjectPtr mob);
Hr set_operational_pattern(Object& header, const Auid& pattern);
// Mobs in the order the content storage holds them.
std::span<const ObjectPtr> mobs(const Object& header);

// Mobs and slots
Hr set_mob_id(Object& mob, const MobId& id);
Hr set_name(Object& mob, std::u16string_view name);
Hr set_usage_code(Object& mob, const Auid& usage);
Hr append_comment(Dictionary& dict, Object& mob, std::u16string_view name, std::u16string_view value);
HrResult<Object*> append_new_timeline_slot(Dictionary& dict, Object& mob, Rational edit_rate,
                                           ObjectPtr segment, std::uint32_t slot_id, std::u16string_view name,
                                           std::int64_t origin);
HrResult<Object*> lookup_slot(const Object& mob, std::uint32_t slot_id);
Hr set_slot_id(Object& slot, std::uint32_t slot_id);
Hr set_physical_num(Object& slot, std::uint32_t number);
HrResult<Object*> set_essence_descriptor(Object& source_mob, ObjectPtr descriptor);
// A timecode slot of a source mob: a Timecode segment in a new timeline slot.
HrResult<Object*> append_timecode_slot(Dictionary& dict, Object& source_mob, Rational edit_rate,
                                       std::uint32_t slot_id, const Timecode& start, std::int64_t length);

// Components and segments
Hr set_data_def(Object& component, const Object& data_def);
Hr set_length(Object& component, std::int64_t length);
HrResult<Object*> append_component(Object& sequence, ObjectPtr component);
Hr set_source_reference(Object& source_clip, const SourceRef& ref);
Hr set_channel_ids(Object& source_reference, std::span<const std::uint32_t> ids);
Hr set_mono_source_slot_ids(Object& source_reference, std::span<const std::uint32_t> ids);
Hr initialize_timecode(Dictionary& dict, Object& timecode, std::int64_t length, const Timecode& value);

// Descriptors and locators
Hr set_stored_view(Object& descriptor, std::uint32_t height, std::uint32_t width);
Hr set_sampled_view(Object& descriptor, std::uint32_t height, std::uint32_t width, std::int32_t x,
                    std::int32_t y);
Hr set_display_view(Object& descriptor, std::uint32_t height, std::uint32_t width, std::int32_t x,
                    std::int32_t y);
Hr set_image_aspect_ratio(Object& descriptor, Rational ratio);
Hr set_compression(Object& descriptor, const Auid& compression);
Hr set_video_line_map(Object& descriptor, std::span<const std::int32_t> lines);
Hr set_component_width(Object& cdci, std::int32_t width);
Hr set_horizontal_subsampling(Object& cdci, std::uint32_t factor);
Hr set_vertical_subsampling(Object& cdci, std::uint32_t factor);
Hr set_sample_rate(Object& file_descriptor, Rational rate);
Hr set_file_length(Object& file_descriptor, std::int64_t length);
Hr set_container_format(Object& file_descriptor, const Object& container_def);
Hr initialize_pcm(Object& pcm);
Hr set_channel_count(Object& sound, std::uint32_t channels);
Hr set_audio_sampling_rate(Object& sound, Rational rate);
Hr set_quantization_bits(Object& sound, std::uint32_t bits);
Hr set_block_align(Object& pcm, std::uint32_t align);
Hr set_average_bps(Object& pcm, std::uint32_t bps);
HrResult<Object*> append_locator(Object& descriptor, ObjectPtr locator);
Hr set_path(Object& locator, std::u16string_view path);

// Definitions
Hr initialize_def(Object& def, const Auid& id, std::u16string_view name, std::u16string_view description);
Hr initialize_parameter_def(Object& def, const Auid& id, std::u16string_view name,
                            std::u16string_view description, const TypeDef& type);
Hr set_operation_data_def(Object& operation_def, const Object& data_def);
Hr set_is_time_warp(Object& operation_def, bool time_warp);
Hr set_category(Object& operation_def, const Auid& category);
Hr set_number_inputs(Object& operation_def, std::int32_t inputs);
Hr set_bypass(Object& operation_def, std::uint32_t bypass);
Hr add_parameter_def(Object& operation_def, const Object& parameter_def);
// The definition's identifier (zero when it has none).
Auid def_auid(const Object& def);

// Operation groups and parameters
Hr initialize_operation_group(Object& group, const Object& data_def, std::int64_t length,
                              const Object& operation_def);
HrResult<Object*> append_input_segment(Object& group, ObjectPtr segment);
HrResult<Object*> add_parameter(Object& group, ObjectPtr parameter);
Hr initialize_constant_value(Dictionary& dict, Object& constant, const Object& parameter_def,
                             std::span<const std::uint8_t> value);
Hr initialize_varying_value(Object& varying, const Object& parameter_def, const Object& interpolation_def);
Hr initialize_control_point(Dictionary& dict, Object& point, const Object& varying, Rational time,
                            std::span<const std::uint8_t> value);
Hr set_edit_hint(Object& point, std::uint8_t hint);
HrResult<Object*> add_control_point(Object& varying, ObjectPtr point);

// Tagged values
Hr initialize_tagged_value(Object& tagged, std::u16string_view name, const TypeDef& type,
                           std::span<const std::uint8_t> value);

// Object properties by definition (registered properties included).
// A strong-vector property: its elements taken out for appending (empty
// when absent, with kPropNotPresent), and put back.
HrResult<std::vector<ObjectPtr>> take_object_list(Object& object, const PropertyDef& property);
Hr put_object_list(Object& object, const PropertyDef& property, std::vector<ObjectPtr> list);
Hr set_property_bytes(Object& object, const PropertyDef& property, std::span<const std::uint8_t> value);

}  // namespace rovuvirod::platform::aaf::ops
