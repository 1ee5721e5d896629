/*
 * Turns an open AAF file into one JSON document, walking from the mobs to their slots and down
 * through nested segments. dump_file starts a component counter that read_mob, read_slot and
 * read_segment pass along by reference, so the size limit covers the whole file. read_segment
 * recurses through read_children and optional_segment, which add one to the depth. A missing
 * property that a reader can do without becomes null, an empty text, a default or an absent key; a
 * missing required one fails the whole dump.
 */
#include "dump.h"

#include <nlohmann/json.hpp>

#include "identifiers.h"
#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/operations.h"
#include "support.h"

namespace rovuvirod::aaf {
namespace {

namespace cls = sdk::cls;
namespace pid = sdk::pid;
using nlohmann::json;

// The component attribute list that the export side registers.
constexpr sdk::Auid kComponentAttributeList =
    sdk::make_auid(0x60958184, 0x47B1, 0x11D4, {0xA0, 0x1C, 0x00, 0x04, 0xAC, 0x96, 0x9F, 0x50});

// A missing property and an empty text both give "", so the dump does not tell them apart.
std::string text_of(const sdk::Object& o, std::uint16_t p) {
  auto s = o.get_string(p);
  return s ? utf16_to_utf8(*s) : std::string();
}

// Reads a weak reference key as an identifier. An Auid is 16 bytes, and the fixed-size span needs
// exactly that many, so a key of another length counts as none.
std::optional<sdk::Auid> key_auid(const std::optional<std::vector<std::uint8_t>>& key) {
  if (!key || key->size() != 16) return std::nullopt;
  return sdk::Auid::from_bytes(std::span<const std::uint8_t, 16>(key->data(), 16));
}

// A definition a weak reference names, when the dictionary holds it.
const sdk::Object* resolve(const sdk::Dictionary& dict, const sdk::Object& o, std::uint16_t p,
                           sdk::RefTarget t) {
  // Null stands both for an object without the reference and for a key the dictionary cannot
  // resolve; callers treat the two alike.
  auto key = o.weak_key(p);
  if (!key) return nullptr;
  return dict.resolve(t, *key);
}

json class_auid_json(const sdk::ClassDef& c) {
  return auid_text(c.id);
}

bool is_kind(const sdk::Auid& id, std::initializer_list<sdk::Auid> kinds) {
  for (const auto& k : kinds) {
    if (id == k) return true;
  }
  return false;
}

// Describes a source mob's media. The keys are set to null first and filled in as the class and
// its properties allow, so a reader of the JSON finds the same top-level keys for each descriptor
// class.
json read_descriptor(const sdk::Object& d) {
  json out = json::object();
  out["class"] = class_auid_json(d.class_def());
  out["className"] = d.class_def().name;
  out["length"] = nullptr;
  out["sampleRate"] = nullptr;
  if (d.is_a(cls::kFileDescriptor)) {
    if (auto v = d.get_i64(pid::kFileLength)) out["length"] = *v;
    if (auto v = d.get_rational(pid::kFileSampleRate)) out["sampleRate"] = rational_json(*v);
  }
  out["picture"] = nullptr;
  if (d.is_a(cls::kDigitalImageDescriptor)) {
    json pic = {{"componentWidth", nullptr}, {"compression", nullptr}, {"horizontalSubsampling", nullptr},
                {"storedHeight", nullptr},   {"storedWidth", nullptr}, {"verticalSubsampling", nullptr}};
    if (auto v = d.get_auid(pid::kImageCompression)) pic["compression"] = auid_text(*v);
    auto h = d.get_u32(pid::kImageStoredHeight);
    auto w = d.get_u32(pid::kImageStoredWidth);
    // Height and width are reported as a pair: when one is missing, both stay null.
    if (h && w) {
      pic["storedHeight"] = *h;
      pic["storedWidth"] = *w;
    }
    // These three values are looked up just for CDCI descriptors; another image class keeps its
    // picture object with nulls here.
    if (d.is_a(cls::kCdciDescriptor)) {
      if (auto v = d.get_i32(pid::kCdciComponentWidth)) pic["componentWidth"] = *v;
      if (auto v = d.get_u32(pid::kCdciHorizontalSubsampling)) pic["horizontalSubsampling"] = *v;
      if (auto v = d.get_u32(pid::kCdciVerticalSubsampling)) pic["verticalSubsampling"] = *v;
    }
    out["picture"] = std::move(pic);
  }
  json locators = json::array();
  for (const auto& loc : d.strong_items(pid::kDescriptorLocators)) {
    if (loc->is_a(cls::kNetworkLocator)) {
      locators.push_back(text_of(*loc, pid::kNetworkLocatorUrl));
    } else if (loc->is_a(cls::kTextLocator)) {
      locators.push_back(text_of(*loc, pid::kTextLocatorName));
    } else {
      // An unknown locator class still takes a place, so array positions match the file: a network
      // locator, an unknown one and a text locator give three entries, the middle one "".
      locators.push_back("");
    }
  }
  out["locators"] = std::move(locators);
  return out;
}

// Describes one slot and the segment tree in it. The slot's kind comes from the data definition of
// its segment, not from the slot itself. Both the slot id and the segment are required.
json read_slot(const sdk::Dictionary& dict, const sdk::Object& slot, std::uint32_t& counter) {
  json out = json::object();
  auto id = slot.get_u32(pid::kSlotId);
  // The dereference below relies on check_hr not returning when it is handed a failure code. The
  // other required properties in this file are guarded the same way.
  if (!id) check_hr(sdk::kPropNotPresent, "read slot identity");
  out["slotId"] = *id;
  out["name"] = text_of(slot, pid::kSlotName);
  out["physical"] = nullptr;
  if (auto v = slot.get_u32(pid::kSlotPhysicalTrackNumber)) out["physical"] = *v;
  out["dataDef"] = nullptr;
  out["kind"] = "other";
  const sdk::Object* segment = slot.strong(pid::kSlotSegment);
  if (segment != nullptr) {
    // Without a usable key, dataDef stays null and kind stays "other". With a key outside the
    // families below, kind is still "other" but dataDef names the identifier.
    if (auto dd = key_auid(segment->weak_key(pid::kComponentDataDef))) {
      namespace d = sdk::datadef;
      out["dataDef"] = auid_text(*dd);
      // Each family is matched by its current and its legacy identifiers, so files that use either
      // get the same kind.
      if (is_kind(*dd, {d::kPicture, d::kLegacyPicture, d::kPictureWithMatte})) {
        out["kind"] = "picture";
      } else if (is_kind(*dd, {d::kSound, d::kLegacySound})) {
        out["kind"] = "sound";
      } else if (is_kind(*dd, {d::kTimecode, d::kLegacyTimecode})) {
        out["kind"] = "timecode";
      } else if (is_kind(*dd, {d::kEdgecode, d::kLegacyEdgecode})) {
        out["kind"] = "edgecode";
      }
    }
  }
  out["editRate"] = nullptr;
  out["origin"] = nullptr;
  // Edit rate and origin are read from timeline slots; for other slot classes both stay null.
  if (slot.is_a(cls::kTimelineMobSlot)) {
    if (auto v = slot.get_rational(pid::kTimelineSlotEditRate)) out["editRate"] = rational_json(*v);
    if (auto v = slot.get_i64(pid::kTimelineSlotOrigin)) out["origin"] = *v;
  }
  // The lines above tolerate a null segment, but read_segment takes a reference, so the dump has
  // to stop here.
  if (segment == nullptr) check_hr(sdk::kPropNotPresent, "read slot segment");
  out["segment"] = read_segment(dict, *segment, counter, 0);
  return out;
}

// Reads a list of child segments in file order, one level below the caller. An empty list gives
// [].
json read_children(const sdk::Dictionary& dict, std::span<const sdk::ObjectPtr> list, std::uint32_t& counter,
                   std::int32_t depth) {
  json out = json::array();
  for (const auto& o : list) out.push_back(read_segment(dict, *o, counter, depth + 1));
  return out;
}

// The single-child counterpart of read_children: an absent child becomes null, which neither
// counts as a component nor fails the dump.
json optional_segment(const sdk::Dictionary& dict, const sdk::Object* o, std::uint32_t& counter,
                      std::int32_t depth) {
  if (o == nullptr) return nullptr;
  return read_segment(dict, *o, counter, depth + 1);
}

}  // namespace

// Reads one name and value pair. Without a value, typed_value_json gets a default type and no
// bytes. The name is added afterwards because that call creates the object it goes into.
json read_tagged_value(const sdk::Object& tagged) {
  sdk::Auid type;
  std::vector<std::uint8_t> bytes;
  if (auto v = tagged.get_indirect(pid::kTaggedValueValue)) {
    type = v->type;
    bytes = std::move(v->bytes);
  }
  json out = typed_value_json(type, bytes);
  out["name"] = text_of(tagged, pid::kTaggedValueName);
  return out;
}

json read_tagged_values(std::span<const sdk::ObjectPtr> list) {
  json out = json::array();
  for (const auto& o : list) {
    // Objects of another class are passed over, so the array can be shorter than the list.
    if (o->is_a(cls::kTaggedValue)) out.push_back(read_tagged_value(*o));
  }
  return out;
}

// Lists the parameters of an operation group, each with its definition and either one constant or
// a list of control points.
json read_parameters(const sdk::Dictionary& dict, const sdk::Object& group) {
  json out = json::array();
  for (const auto& p : group.strong_items(pid::kOperationGroupParameters)) {
    sdk::Auid def_id;
    std::string def_name;
    if (auto id = p->get_auid(pid::kParameterDefinition)) {
      // The identifier is reported only when the dictionary holds its definition. Otherwise id is
      // the text of a default Auid and name is empty.
      if (const sdk::Object* def = dict.lookup_def(sdk::RefTarget::parameter_defs, *id)) {
        def_id = sdk::ops::def_auid(*def);
        def_name = text_of(*def, pid::kDefName);
      }
    }
    json entry;
    if (p->is_a(cls::kConstantValue)) {
      sdk::Auid type;
      std::vector<std::uint8_t> bytes;
      if (auto v = p->get_indirect(pid::kConstantValueValue)) {
        type = v->type;
        bytes = std::move(v->bytes);
      }
      entry = typed_value_json(type, bytes);
    } else if (p->is_a(cls::kVaryingValue)) {
      entry = {{"kind", "varying"}, {"interpolation", nullptr}};
      if (const sdk::Object* interp =
              resolve(dict, *p, pid::kVaryingValueInterpolation, sdk::RefTarget::interpolation_defs)) {
        entry["interpolation"] = auid_text(sdk::ops::def_auid(*interp));
      }
      json points = json::array();
      for (const auto& cp : p->strong_items(pid::kVaryingValuePoints)) {
        // Declared inside the loop so that a control point without a value does not inherit the
        // type and bytes of the one before it.
        sdk::Auid type;
        std::vector<std::uint8_t> bytes;
        if (auto v = cp->get_indirect(pid::kControlPointValue)) {
          type = v->type;
          bytes = std::move(v->bytes);
        }
        json point = json::object();
        point["editHint"] = nullptr;
        if (auto h = cp->get_u8(pid::kControlPointEditHint))
          point["editHint"] = static_cast<std::int32_t>(*h);
        point["time"] = nullptr;
        if (auto t = cp->get_rational(pid::kControlPointTime)) point["time"] = rational_json(*t);
        point["value"] = typed_value_json(type, bytes);
        points.push_back(std::move(point));
      }
      entry["points"] = std::move(points);
    } else {
      entry = {{"kind", "other"}};
    }
    // Added after the branches because each of them assigns entry as a whole, which would discard
    // keys set earlier. Parameters of kind "other" get id and name too.
    entry["id"] = auid_text(def_id);
    entry["name"] = def_name;
    out.push_back(std::move(entry));
  }
  return out;
}

// Describes one segment and, through the helpers, those below it. The depth and the shared counter
// are checked before any property is read, so a deeply nested or huge file ends in a Failure
// instead of exhausting the stack or memory.
json read_segment(const sdk::Dictionary& dict, const sdk::Object& s, std::uint32_t& counter,
                  std::int32_t depth) {
  // The slot's own segment has depth 0, so depth 32 is still read and 33 is refused.
  if (depth > kMaxSegmentDepth) throw Failure("AAF segments nest deeper than this tool reads");
  // Counted before the comparison: the 200000th segment passes and the 200001st fails.
  if (++counter > kMaxComponents) throw Failure("AAF holds more components than this tool reads");
  json out = json::object();
  json attributes = json::array();
  // This extension property is looked up by its identifier, and the short id is taken from the
  // class definition at hand rather than from a constant. A class without it, or a property stored
  // in another form, gives an empty attribute list.
  if (const sdk::PropertyDef* p = s.class_def().find_property(kComponentAttributeList)) {
    if (const sdk::Property* prop = s.find(p->pid);
        prop != nullptr && prop->form == sdk::Form::strong_vector) {
      attributes = read_tagged_values(prop->objects);
    }
  }
  out["attributes"] = std::move(attributes);
  if (s.is_a(cls::kComponent)) {
    // When there is no length the key is left out, not set to null as in read_descriptor.
    if (auto v = s.get_i64(pid::kComponentLength)) out["length"] = *v;
  }
  // The first matching class wins, and is_a also accepts derived classes, as read_descriptor's
  // nested tests show. A class added to this chain must therefore come before any base class of
  // it.
  if (s.is_a(cls::kSequence)) {
    if (!s.has(pid::kSequenceComponents)) check_hr(sdk::kPropNotPresent, "read sequence components");
    out["type"] = "sequence";
    out["components"] = read_children(dict, s.strong_items(pid::kSequenceComponents), counter, depth);
  } else if (s.is_a(cls::kSourceClip)) {
    auto slot = s.get_u32(pid::kSourceReferenceSlotId);
    if (!slot) check_hr(sdk::kPropNotPresent, "read source reference");
    sdk::MobId mob = s.get_mob_id(pid::kSourceReferenceSourceId).value_or(sdk::MobId{});
    out["type"] = "sourceClip";
    // A missing mob id and an all-zero one both become null. In AAF a zero source id marks the end
    // of a chain of references.
    out["sourceId"] = mob.is_zero() ? json(nullptr) : json(mob_id_text(mob));
    out["sourceSlotId"] = *slot;
    // A clip without a start time is reported as starting at 0, so that case looks the same as a
    // stored 0.
    out["startTime"] = s.get_i64(pid::kSourceClipStartTime).value_or(0);
  } else if (s.is_a(cls::kFiller)) {
    out["type"] = "filler";
  } else if (s.is_a(cls::kTransition)) {
    out["type"] = "transition";
    if (auto v = s.get_i64(pid::kTransitionCutPoint)) out["cutPoint"] = *v;
    out["operationGroup"] = optional_segment(dict, s.strong(pid::kTransitionOperationGroup), counter, depth);
  } else if (s.is_a(cls::kOperationGroup)) {
    out["type"] = "operationGroup";
    sdk::Auid op_id;
    std::string op_name;
    if (const sdk::Object* op =
            resolve(dict, s, pid::kOperationGroupOperation, sdk::RefTarget::operation_defs)) {
      // If the operation cannot be resolved, the default identifier and an empty name are
      // reported, and the parameters and inputs are still read.
      op_id = sdk::ops::def_auid(*op);
      op_name = text_of(*op, pid::kDefName);
    }
    out["operation"] = auid_text(op_id);
    out["operationName"] = op_name;
    out["parameters"] = read_parameters(dict, s);
    out["inputs"] = read_children(dict, s.strong_items(pid::kOperationGroupInputs), counter, depth);
  } else if (s.is_a(cls::kTimecode)) {
    auto start = s.get_i64(pid::kTimecodeStart);
    auto fps = s.get_u16(pid::kTimecodeFps);
    auto drop = s.get_u8(pid::kTimecodeDrop);
    // The three values are needed together, since a start frame has no clear meaning without its
    // rate and drop flag.
    if (!start || !fps || !drop) check_hr(sdk::kPropNotPresent, "read timecode");
    out["type"] = "timecode";
    // A stored 1 means drop-frame; any other number is reported as false.
    out["drop"] = *drop == 1;
    out["fps"] = *fps;
    out["start"] = *start;
  } else if (s.is_a(cls::kNestedScope)) {
    if (!s.has(pid::kNestedScopeSlots)) check_hr(sdk::kPropNotPresent, "count nested scope segments");
    out["type"] = "nestedScope";
    out["segments"] = read_children(dict, s.strong_items(pid::kNestedScopeSlots), counter, depth);
  } else if (s.is_a(cls::kScopeReference)) {
    auto scope = s.get_u32(pid::kScopeReferenceRelativeScope);
    if (!scope) check_hr(sdk::kPropNotPresent, "read relative scope");
    auto slot = s.get_u32(pid::kScopeReferenceRelativeSlot);
    if (!slot) check_hr(sdk::kPropNotPresent, "read relative slot");
    out["type"] = "scopeReference";
    out["relativeScope"] = *scope;
    out["relativeSlot"] = *slot;
  } else if (s.is_a(cls::kSelector)) {
    out["type"] = "selector";
    // The alternates are given as a number. They are not descended into, so they add nothing to
    // the component counter; the selected segment below is read in full and does.
    out["alternates"] = static_cast<std::int32_t>(s.strong_items(pid::kSelectorAlternates).size());
    out["selected"] = optional_segment(dict, s.strong(pid::kSelectorSelected), counter, depth);
  } else if (s.is_a(cls::kEssenceGroup)) {
    if (!s.has(pid::kEssenceGroupChoices)) check_hr(sdk::kPropNotPresent, "count essence group choices");
    out["type"] = "essenceGroup";
    out["choices"] = read_children(dict, s.strong_items(pid::kEssenceGroupChoices), counter, depth);
  } else if (s.is_a(cls::kPulldown)) {
    out["type"] = "pulldown";
    if (auto v = s.get_i32(pid::kPulldownPhaseFrame)) out["phase"] = *v;
    out["input"] = optional_segment(dict, s.strong(pid::kPulldownInput), counter, depth);
  } else if (s.is_a(cls::kEdgecode)) {
    auto start = s.get_i64(pid::kEdgecodeStart);
    if (!start) check_hr(sdk::kPropNotPresent, "read edgecode");
    out["type"] = "edgecode";
    out["start"] = *start;
  } else {
    // An unknown class is named but not searched for children, so the dump goes on past it.
    out["type"] = "other";
    out["class"] = class_auid_json(s.class_def());
    out["className"] = s.class_def().name;
  }
  return out;
}

// Describes one mob with its tagged values, descriptor and slots. A missing mob id or slot
// property fails the dump; a missing name or usage code does not.
json read_mob(const sdk::Dictionary& dict, const sdk::Object& mob, std::uint32_t& counter) {
  json out = json::object();
  auto id = mob.get_mob_id(pid::kMobId);
  if (!id) check_hr(sdk::kPropNotPresent, "read mob identity");
  out["id"] = mob_id_text(*id);
  out["name"] = text_of(mob, pid::kMobName);
  if (mob.is_a(cls::kCompositionMob)) {
    out["kind"] = "composition";
  } else if (mob.is_a(cls::kMasterMob)) {
    out["kind"] = "master";
  } else if (mob.is_a(cls::kSourceMob)) {
    out["kind"] = "source";
  } else {
    out["kind"] = "other";
  }
  out["usage"] = nullptr;
  if (auto u = mob.get_auid(pid::kMobUsageCode)) out["usage"] = auid_text(*u);
  out["attributes"] = read_tagged_values(mob.strong_items(pid::kMobAttributes));
  out["comments"] = read_tagged_values(mob.strong_items(pid::kMobUserComments));
  out["descriptor"] = nullptr;
  // The descriptor is looked up for source mobs; for the other kinds the key stays null.
  if (mob.is_a(cls::kSourceMob)) {
    if (const sdk::Object* d = mob.strong(pid::kSourceMobEssenceDescription))
      out["descriptor"] = read_descriptor(*d);
  }
  if (!mob.has(pid::kMobSlots)) check_hr(sdk::kPropNotPresent, "read mob slots");
  json slots = json::array();
  for (const auto& slot : mob.strong_items(pid::kMobSlots)) slots.push_back(read_slot(dict, *slot, counter));
  out["slots"] = std::move(slots);
  return out;
}

// Builds the whole document in memory and returns it once every mob was read, so a failure yields
// no partial dump. The one counter runs across mobs: 150000 segments in one and 60000 in the next
// exceed kMaxComponents, though neither does alone.
json dump_file(sdk::File& file) {
  json mobs = json::array();
  std::uint32_t counter = 0;
  for (const auto& mob : sdk::ops::mobs(file.header())) {
    if (mob->is_a(cls::kMob)) mobs.push_back(read_mob(file.dictionary(), *mob, counter));
  }
  return {{"mobs", std::move(mobs)}, {"version", 1}};
}

}  // namespace rovuvirod::aaf
