// Native media source mobs: import mob, file source mobs and master mob of
// one pool entry, with their identities, locators, attributes and slots.
#include <cmath>
#include <nlohmann/json.hpp>

#include "export.h"
#include "identifiers.h"
#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/operations.h"
#include "support.h"
#include "timing.h"

namespace rovuvirod::aaf {
namespace {

namespace cls = sdk::cls;
namespace ops = sdk::ops;
using sdk::RefTarget;

// set_ume_guids writes this value into the import descriptor and the file descriptors alike.
constexpr sdk::Auid kMediaContainerValue =
    sdk::make_auid(0x87A0584D, 0xCAFA, 0x41F5, {0x9A, 0x68, 0xF0, 0xCA, 0xDE, 0xFD, 0xBB, 0x71});
// Written into the file descriptors only; the import descriptor goes without it.
constexpr sdk::Auid kContainerHandlerValue =
    sdk::make_auid(0x3C06DC73, 0x0276, 0x4C4C, {0xBA, 0x3F, 0x3F, 0x47, 0x12, 0x0C, 0xD1, 0xE9});

// How the picture is coded, as the CDCI descriptor wants it. The subsampling pair reads 2,2 for
// 4:2:0, 2,1 for 4:2:2 and 1,1 for 4:4:4. The defaults stand for an entry without video and are
// not written.
struct Coding {
  sdk::Auid compression;
  std::int32_t component_width = 0;
  std::uint32_t horizontal = 0;
  std::uint32_t vertical = 0;
};

// The picture codings used here share the rest of the label and differ only in these two fields.
sdk::Auid compression_id(std::uint16_t d2, std::uint16_t d3) {
  return sdk::make_auid(0x04010202, d2, d3, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D});
}

std::string_view text(const JobValue& entry, std::string_view key) {
  return require_field(entry, key).text();
}

// Keeps the low 32 bits. The job check has limited the values passed here to 32 bits, so nothing
// is cut off.
std::uint32_t low32(std::int64_t v) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
}

sdk::Object& lookup_data_def(sdk::Dictionary& dict, const sdk::Auid& id, std::string_view step) {
  sdk::Object* d = dict.lookup_def(RefTarget::data_defs, id);
  // check_hr has to leave the function on this failure code, since the next line dereferences d.
  // The other lookups in this code rely on it in the same way.
  if (d == nullptr) check_hr(sdk::kNoSuchObject, step);
  return *d;
}

// Used for the import, file and master mobs alike, so the mobs of one entry share name, URL and
// file ID and differ in their mob IDs. It writes the first attribute of the list, which later
// calls extend.
void set_mob_identity(sdk::Dictionary& dict, sdk::Object& mob, const JobValue& entry, const sdk::MobId& id) {
  check_hr(ops::set_mob_id(mob, id), "set mob identity");
  const AttributePair version[] = {{u"_VERSION", 2}};
  append_object_attributes(dict, mob, ids::kMobAttributeList, version);
  check_hr(ops::set_name(mob, utf8_to_utf16(text(entry, "name"))), "name mob");
  check_hr(
      ops::append_comment(dict, mob, u"Rovuvirod Original URL", utf8_to_utf16(text(entry, "originalUrl"))),
      "original locator");
  check_hr(ops::append_comment(dict, mob, u"Rovuvirod File ID", utf8_to_utf16(text(entry, "originalId"))),
           "original identity");
  // Presence decides, not content: without the member no comment is written at all.
  if (entry.has("vr")) {
    check_hr(ops::append_comment(dict, mob, u"VR", utf8_to_utf16(entry.find("vr")->text())),
             "sphere comment");
  }
}

// A locator belongs to one descriptor, to which its ownership passes, so a new one is made for
// each.
void append_active_locator(sdk::Dictionary& dict, sdk::Object& descriptor, const JobValue& entry) {
  sdk::ObjectPtr locator = create_instance(dict, cls::kNetworkLocator);
  check_hr(ops::set_path(*locator, utf8_to_utf16(text(entry, "activeUrl"))), "set active locator");
  check_hr(ops::append_locator(descriptor, std::move(locator)), "append active locator");
}

// Writes the first pair for an import descriptor and both for a file descriptor. The properties
// are looked up on the descriptor's own class, so a class that lacks them is a failure and not
// silently skipped.
void set_ume_guids(sdk::Dictionary& dict, sdk::Object& descriptor, bool import_only) {
  const sdk::ClassDef& c = descriptor.class_def();
  const std::pair<sdk::Auid, sdk::Auid> values[] = {{ids::kMediaContainerGuid, kMediaContainerValue},
                                                    {ids::kContainerHandlerGuid, kContainerHandlerValue}};
  for (size_t i = 0; i < (import_only ? 1u : 2u); ++i) {
    if (dict.lookup_type(sdk::type::kAuid) == nullptr) check_hr(sdk::kNoSuchObject, "lookup AUID type");
    auto bytes = values[i].second.bytes();
    const sdk::PropertyDef* p = c.find_property(values[i].first);
    if (p == nullptr) check_hr(sdk::kNoSuchObject, "lookup UME property");
    check_hr(ops::set_property_bytes(descriptor, *p, bytes), "set UME GUID");
  }
}

// Builds a slot from the inside out: a source clip, wrapped in a sequence, wrapped in a timeline
// slot of the mob. Zero for physical or channel and an empty mono_slots mean that the property is
// left out, which is why channel numbers start at 1. An empty ref is used for import slots, where
// the chain of sources ends.
void append_media_slot(sdk::Dictionary& dict, sdk::Object& mob, const sdk::Object& data_def,
                       sdk::Rational rate, std::uint32_t slot_id, std::int64_t length,
                       const sdk::SourceRef& ref, std::uint32_t physical, std::uint32_t channel,
                       std::vector<std::uint32_t> mono_slots) {
  sdk::ObjectPtr clip = create_instance(dict, cls::kSourceClip);
  check_hr(ops::set_source_reference(*clip, ref), "set source reference");
  check_hr(ops::set_data_def(*clip, data_def), "set source data definition");
  check_hr(ops::set_length(*clip, length), "set source length");
  if (channel != 0) {
    const std::uint32_t channels[] = {channel};
    check_hr(ops::set_channel_ids(*clip, channels), "set channel reference");
  }
  // Lets one multichannel clip name a separate source slot for each of its channels.
  if (!mono_slots.empty())
    check_hr(ops::set_mono_source_slot_ids(*clip, mono_slots), "set mono source slots");
  sdk::ObjectPtr sequence = create_instance(dict, cls::kSequence);
  check_hr(ops::set_data_def(*sequence, data_def), "set sequence definition");
  check_hr(ops::append_component(*sequence, std::move(clip)), "append source reference");
  // The sequence moves into the mob here; slot is a borrowed pointer, used just to add the
  // physical number.
  sdk::Object* slot =
      check_hr(ops::append_new_timeline_slot(dict, mob, rate, std::move(sequence), slot_id, u"", 0),
               "append media slot");
  if (physical != 0) check_hr(ops::set_physical_num(*slot, physical), "set physical track");
}

void append_file_date(sdk::Dictionary& dict, sdk::Object& mob, const JobValue& entry) {
  if (!entry.has("fileModifiedAt")) return;
  // The attribute is a signed 32-bit value, so the unsigned time keeps its bits and not its sign:
  // 3000000000 is stored as -1294967296.
  auto value = static_cast<std::int32_t>(low32(entry.find("fileModifiedAt")->as_int()));
  const AttributePair date[] = {{u"_AMA_FILE_DATE_TIME", value}};
  append_object_attributes(dict, mob, ids::kMobAttributeList, date);
}

}  // namespace

// Takes the present list, adds one tagged value for each pair and puts the whole list back.
// Repeated calls therefore add to the list, as set_mob_identity and append_file_date do on one
// mob; an existing name is not searched for or replaced.
void append_object_attributes(sdk::Dictionary& dict, sdk::Object& object, const sdk::Auid& property_id,
                              std::span<const AttributePair> pairs) {
  const sdk::PropertyDef* property = object.class_def().find_property(property_id);
  if (property == nullptr) check_hr(sdk::kNoSuchObject, "lookup object attributes");
  // The list functions below work on a vector of owned objects, so a property of another form is
  // refused first.
  if (property->form != sdk::Form::strong_vector) check_hr(sdk::kWrongClass, "query interface");
  std::vector<sdk::ObjectPtr> list;
  // On a new object the property is not there yet. That one error means an empty list; others are
  // reported.
  auto existing = ops::take_object_list(object, *property);
  if (existing) {
    list = std::move(*existing);
  } else if (existing.error() != sdk::kPropNotPresent) {
    check_hr(existing.error(), "read object attributes");
  }
  // Only the presence of this type is required; the result of the lookup is not used further.
  if (dict.lookup_type(sdk::type::kObjectReference) == nullptr) {
    check_hr(sdk::kNoSuchObject, "lookup object attribute reference type");
  }
  const sdk::TypeDef* int32 = dict.lookup_type(sdk::type::kInt32);
  if (int32 == nullptr) check_hr(sdk::kNoSuchObject, "lookup object attribute value type");
  for (const auto& [name, value] : pairs) {
    sdk::ObjectPtr tagged = create_instance(dict, cls::kTaggedValue);
    // Shifting is done on the unsigned form, and the bytes go out lowest first: 2 becomes 02 00 00
    // 00 and -1 becomes FF FF FF FF.
    auto u = static_cast<std::uint32_t>(value);
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                  static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
    check_hr(ops::initialize_tagged_value(*tagged, name, *int32, bytes), "initialize object attribute");
    list.push_back(std::move(tagged));
  }
  check_hr(ops::put_object_list(object, *property, std::move(list)), "set object attributes");
}

// The value is handed on as raw bytes, so the caller must have encoded it for the parameter's
// type. The definition must already be in the dictionary; it is looked up, not created.
void add_constant_parameter(sdk::Dictionary& dict, sdk::Object& group, const sdk::Auid& parameter_id,
                            std::span<const std::uint8_t> value) {
  sdk::Object* def = dict.lookup_def(RefTarget::parameter_defs, parameter_id);
  if (def == nullptr) check_hr(sdk::kNoSuchObject, "lookup motion control parameter");
  sdk::ObjectPtr constant = create_instance(dict, cls::kConstantValue);
  check_hr(ops::initialize_constant_value(dict, *constant, *def, value), "initialize motion control value");
  check_hr(ops::add_parameter(group, std::move(constant)), "add motion control value");
}

// Builds the mobs of one pool entry and adds them to the header. Master slots refer to file source
// slots, and those to slots of the import mob, whose own references are empty. There is one file
// source for the video and one for each audio stream, while the import and master mobs are shared.
// The returned IDs, slot numbers and rates are what is needed to refer to the master mob later.
SourceEntry build_native_source(sdk::Object& header, sdk::Dictionary& dict, const JobValue& entry) {
  // The stream facts were checked with the whole job (job_check.h).
  const JobValue& streams = require_field(entry, "streams");
  const JobValue& video = require_field(streams, "video");
  const JobValue& audio = require_field(streams, "audio");
  // The check admits an object or null here, so anything but an object means a sound-only entry.
  const bool has_video = video.kind() == JobValue::Kind::object;
  Coding coding;
  if (has_video) {
    const std::string_view codec = require_field(video, "codec").text();
    if (codec == "hvc1" || codec == "hev1") {
      // Profiles 1 and 2 are the only ones admitted, with matching depths of 8 and 10 bits.
      const bool main10 = require_field(video, "profileIdc").as_int() == 2;
      coding = {compression_id(0x0141, main10 ? 0x2001 : 0x1001), main10 ? 10 : 8, 2, 2};
    } else if (codec == "apco") {
      coding = {compression_id(0x0306, 0x0100), 10, 2, 1};
    } else {
      // Stands for ap4h without naming it: the job check has refused other codecs. A codec newly
      // admitted there would end up here unless it gets a branch of its own.
      coding = {compression_id(0x0306, 0x0500), 12, 1, 1};
    }
  }

  // Entry, identifiers and video rate.
  SourceEntry result;
  result.master_mob_id = new_mob_id();
  // Slot 1 of the master mob is the picture; 0 tells that there is none.
  result.picture_slot_id = has_video ? 1 : 0;
  sdk::Rational rate;
  std::int64_t frames = 0, span = 0;
  if (has_video) {
    rate = read_rational(require_field(video, "rate"));
    frames = require_field(video, "sampleCount").as_int();
    // The import mob's slots get this span and not the length of the media; the file and master
    // slots carry the real length.
    span = timing::span_48h(rate);
    result.picture_rate = rate;
  }
  const sdk::MobId import_id = new_mob_id();

  // Import mob.
  sdk::ObjectPtr import_owned = create_instance(dict, cls::kSourceMob);
  set_mob_identity(dict, *import_owned, entry, import_id);
  {
    sdk::ObjectPtr descriptor = create_instance(dict, cls::kImportDescriptor);
    append_active_locator(dict, *descriptor, entry);
    set_ume_guids(dict, *descriptor, true);
    check_hr(ops::set_essence_descriptor(*import_owned, std::move(descriptor)), "set import descriptor");
  }
  if (has_video) {
    sdk::Timecode tc;
    tc.start = require_field(entry, "timecodeFrames").as_int();
    tc.drop = require_field(entry, "dropFrame").as_int() != 0;
    tc.fps = static_cast<std::uint16_t>(require_field(entry, "fpsInt").as_int());
    check_hr(ops::append_timecode_slot(dict, *import_owned, rate, 0, tc, span), "append source timecode");
    // The new timecode slot is fetched through 0 and renumbered to 1. On the import mob 1 is then
    // timecode, 2 picture, and sound follows from 3.
    sdk::Object* slot = check_hr(ops::lookup_slot(*import_owned, 0), "get physical timecode slot");
    check_hr(ops::set_slot_id(*slot, 1), "set physical timecode slot ID");
  }
  // Ownership goes to the header here, yet picture and sound slots are still to come, so they are
  // added through this reference. import_owned is empty from now on.
  sdk::Object& import_mob = *check_hr(ops::add_mob(header, std::move(import_owned)), "add import mob");

  // Master mob.
  sdk::ObjectPtr master = create_instance(dict, cls::kMasterMob);
  set_mob_identity(dict, *master, entry, result.master_mob_id);
  // Marks the master mob alone; it joins the _VERSION attribute that set_mob_identity has written.
  const AttributePair imported[] = {{u"_IMPORTED_AMA", 1}};
  append_object_attributes(dict, *master, ids::kMobAttributeList, imported);

  // A file source mob for the entry; its id joins the entry's file sources.
  auto new_file_source = [&](sdk::MobId& id) {
    sdk::ObjectPtr mob = create_instance(dict, cls::kSourceMob);
    id = new_mob_id();
    result.file_source_ids.push_back(id);
    set_mob_identity(dict, *mob, entry, id);
    append_file_date(dict, *mob, entry);
    return mob;
  };

  // Video.
  std::uint32_t next_master_slot = 1, next_import_slot = 2;
  if (has_video) {
    check_hr(ops::append_comment(dict, *master, u"Video", u"QTFF"), "set native video format comment");
    sdk::Object& picture = lookup_data_def(dict, sdk::datadef::kPicture, "lookup picture definition");
    // An empty reference ends the chain, and 1 is the physical track number.
    append_media_slot(dict, import_mob, picture, rate, 2, span, {}, 1, 0, {});

    sdk::MobId file_id;
    sdk::ObjectPtr file_mob = new_file_source(file_id);

    sdk::ObjectPtr d = create_instance(dict, cls::kCdciDescriptor);
    std::uint32_t height = low32(require_field(entry, "height").as_int());
    std::uint32_t width = low32(require_field(entry, "width").as_int());
    check_hr(ops::set_stored_view(*d, height, width), "set stored raster");
    check_hr(ops::set_sampled_view(*d, height, width, 0, 0), "set sampled raster");
    check_hr(ops::set_display_view(*d, height, width, 0, 0), "set display raster");
    check_hr(ops::set_image_aspect_ratio(
                 *d, {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)}),
             "set image aspect");
    check_hr(ops::set_compression(*d, coding.compression), "set video compression");
    check_hr(ops::set_component_width(*d, coding.component_width), "set video component width");
    check_hr(ops::set_horizontal_subsampling(*d, coding.horizontal), "set video horizontal subsampling");
    check_hr(ops::set_vertical_subsampling(*d, coding.vertical), "set video vertical subsampling");
    const std::int32_t line_map[] = {0, 0};
    check_hr(ops::set_video_line_map(*d, line_map), "set progressive line map");
    check_hr(ops::set_sample_rate(*d, rate), "set video sample rate");
    check_hr(ops::set_file_length(*d, frames), "set video length");
    sdk::Object* klv = dict.lookup_def(RefTarget::container_defs, sdk::containerdef::kAafKlv);
    if (klv == nullptr) check_hr(sdk::kNoSuchObject, "lookup AAF KLV container");
    check_hr(ops::set_container_format(*d, *klv), "set video container");
    append_active_locator(dict, *d, entry);
    set_ume_guids(dict, *d, false);
    check_hr(ops::set_essence_descriptor(*file_mob, std::move(d)), "set video file descriptor");

    auto track = low32(require_field(video, "trackId").as_int());
    // File slot 1 points at import slot 2 from position 0, and carries the media's trackId as its
    // physical number. This must happen before add_mob, which moves file_mob away.
    append_media_slot(dict, *file_mob, picture, rate, 1, frames, {import_id, 2, 0}, track, 0, {});
    check_hr(ops::add_mob(header, std::move(file_mob)), "add video file source");
    // The master's picture slot repeats rate and length and points at slot 1 of the file source
    // just added.
    append_media_slot(dict, *master, picture, rate, 1, frames, {file_id, 1, 0}, 0, 0, {});
    next_master_slot = 2;
    next_import_slot = 3;
  }

  // Audio streams.
  std::uint32_t physical = 0;
  for (const JobValue& a : audio.items()) {
    sdk::Object& sound = lookup_data_def(dict, sdk::datadef::kSound, "lookup sound definition");
    std::uint32_t sample_rate = low32(require_field(a, "sampleRate").as_int());
    std::int64_t samples = require_field(a, "sampleCount").as_int();
    std::uint32_t channels = low32(require_field(a, "channels").as_int());
    std::uint32_t bits = low32(require_field(a, "bitsPerSample").as_int());
    sdk::Rational sample_rational{static_cast<std::int32_t>(sample_rate), 1};
    // Next to video, sound slots count in picture frames so that picture and sound share one edit
    // rate; without video they count in samples. check_native records the same rate for its
    // checks.
    sdk::Rational slot_rate = has_video ? rate : sample_rational;
    // The conversion can fail for a length beyond the file's range. check_native has tried the
    // same conversion, and checked_frames unwraps the result.
    const std::int64_t length =
        has_video ? checked_frames(timing::audio_length(samples, sample_rate, rate)) : samples;
    const std::int64_t import_span = timing::span_48h(slot_rate);

    std::vector<std::uint32_t> import_slots;
    // Each channel gets an import slot here and reserves a master slot number, filled in further
    // down. After a video, a stereo stream takes import slots 3 and 4 and master slots 2 and 3;
    // without one, 2 and 3, and 1 and 2. physical counts on across streams, so a second stream
    // continues at 3.
    for (std::uint32_t c = 0; c < channels; ++c) {
      ++physical;
      append_media_slot(dict, import_mob, sound, slot_rate, next_import_slot, import_span, {}, physical, 0,
                        {});
      import_slots.push_back(next_import_slot);
      result.audio_slot_ids.push_back(static_cast<std::int32_t>(next_master_slot));
      result.audio_rates.push_back(slot_rate);
      ++next_import_slot;
      ++next_master_slot;
    }

    sdk::MobId file_id;
    sdk::ObjectPtr file_mob = new_file_source(file_id);

    sdk::ObjectPtr d = create_instance(dict, cls::kPcmDescriptor);
    check_hr(ops::initialize_pcm(*d), "initialize PCM descriptor");
    // The descriptor speaks in samples even beside video; only the slots switch to picture frames.
    check_hr(ops::set_sample_rate(*d, sample_rational), "set audio sample rate");
    check_hr(ops::set_file_length(*d, samples), "set audio length");
    sdk::Object* klv = dict.lookup_def(RefTarget::container_defs, sdk::containerdef::kAafKlv);
    if (klv == nullptr) check_hr(sdk::kNoSuchObject, "lookup AAF KLV container");
    check_hr(ops::set_container_format(*d, *klv), "set audio container");
    check_hr(ops::set_channel_count(*d, channels), "set audio channels");
    check_hr(ops::set_audio_sampling_rate(*d, sample_rational), "set audio sampling rate");
    check_hr(ops::set_quantization_bits(*d, bits), "set audio bit depth");
    // Bytes for one sample of all channels: 24 bits and 2 channels give 48 >> 3 = 6.
    check_hr(ops::set_block_align(*d, (bits * channels) >> 3), "set PCM block align");
    // 24 x 2 x 48000 >> 3 gives 288000 bytes a second. The product is formed in 32 bits before the
    // shift, and check_native has limited it to that size.
    check_hr(ops::set_average_bps(*d, (bits * channels * sample_rate) >> 3), "set PCM byte rate");
    append_active_locator(dict, *d, entry);
    set_ume_guids(dict, *d, false);
    check_hr(ops::set_essence_descriptor(*file_mob, std::move(d)), "set audio file descriptor");

    auto track = low32(require_field(a, "trackId").as_int());
    // One slot holds the whole stream, whatever its channel count. Its reference names import slot
    // 0, and import_slots lists the real source slot of each channel.
    append_media_slot(dict, *file_mob, sound, slot_rate, 2, length, {import_id, 0, 0}, track, 0,
                      import_slots);
    check_hr(ops::add_mob(header, std::move(file_mob)), "add audio file source");
    // The slots of this stream are the last ones in the list. With three entries and two channels,
    // n - channels + c gives the indexes 1 and 2.
    size_t n = result.audio_slot_ids.size();
    for (std::uint32_t c = 0; c < channels; ++c) {
      auto slot = static_cast<std::uint32_t>(result.audio_slot_ids[n - channels + c]);
      // The master splits the stream again: each slot points at file slot 2 and picks its channel
      // by number, from 1, as 0 would leave the channel out.
      append_media_slot(dict, *master, sound, slot_rate, slot, length, {file_id, 2, 0}, 0, c + 1, {});
    }
  }

  // Finish.
  check_hr(ops::add_mob(header, std::move(master)), "add native master mob");
  // The master mob went into the header last, once its slots were complete, since adding it gives
  // up the local pointer.
  return result;
}

}  // namespace rovuvirod::aaf
