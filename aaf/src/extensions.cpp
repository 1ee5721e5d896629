// Dictionary extensions: the properties and effect definitions that editing
// systems use for imported media, attribute lists, speed changes and levels.
#include <nlohmann/json.hpp>

#include "export.h"
#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/operations.h"
#include "support.h"

namespace rovuvirod::aaf {
namespace {

namespace cls = sdk::cls;
namespace type = sdk::type;
namespace ops = sdk::ops;

// The three lookups below turn the dictionary's null answer into a failure that names the step.
// They count on check_hr not returning for kNoSuchObject, since the pointer is dereferenced right
// after it.
const sdk::ClassDef& lookup_class(sdk::Dictionary& dict, const sdk::Auid& id, std::string_view step) {
  const sdk::ClassDef* c = dict.lookup_class(id);
  if (c == nullptr) check_hr(sdk::kNoSuchObject, step);
  return *c;
}

const sdk::TypeDef& lookup_type(sdk::Dictionary& dict, const sdk::Auid& id, std::string_view step) {
  const sdk::TypeDef* t = dict.lookup_type(id);
  if (t == nullptr) check_hr(sdk::kNoSuchObject, step);
  return *t;
}

// Hands out a mutable reference to a definition the dictionary keeps, so callers link to that one
// object instead of making a second; `target` picks the list that is searched.
sdk::Object& lookup_def(sdk::Dictionary& dict, sdk::RefTarget target, const sdk::Auid& id,
                        std::string_view step) {
  sdk::Object* d = dict.lookup_def(target, id);
  if (d == nullptr) check_hr(sdk::kNoSuchObject, step);
  return *d;
}

// Only the ids of the class and the value type are passed on. Taking them from references means
// that both have been found in the dictionary before the property is registered.
void register_property(sdk::Dictionary& dict, const sdk::ClassDef& c, const sdk::Auid& id,
                       std::u16string_view name, const sdk::TypeDef& t, std::string_view step) {
  check_hr(dict.register_optional_property(c.id, id, name, t.id), step);
}

// One parameter of the two speed effects; `rational` picks its value type, Rational when true and
// Int32 when false.
struct MotionParameter {
  sdk::Auid id;
  std::u16string_view name;
  bool rational;
};

// Both speed effects walk this table, so its order is the order in which each is given its
// parameters, and a row added here reaches both.
constexpr MotionParameter kMotionParameters[] = {
    {ids::kMotionPulldown, u"AvidMotionPulldown", false},
    {ids::kMotionOutputFormat, u"AvidMotionOutputFormat", false},
    {ids::kPhase, u"AvidPhase", false},
    {ids::kSpeedRatio, u"SpeedRatio", true},
    {ids::kMotionInputFormat, u"AvidMotionInputFormat", false},
};

}  // namespace

// Works in dependency order: properties first, then "Motion Control", which creates the shared
// parameter definitions, then "Audio Warp", which looks them up. These are registered for every
// job; the job itself is read only to decide whether the level definitions are needed too. A step
// that fails ends the work with its own name, and what was registered before it is not taken back
// here.
void register_dictionary_extensions(sdk::Dictionary& dict, const JobValue& job) {
  using sdk::RefTarget;
  // Container identifiers on essence descriptors.
  const sdk::ClassDef& essence = lookup_class(dict, cls::kEssenceDescriptor, "lookup essence class");
  register_property(dict, essence, ids::kMediaContainerGuid, u"MediaContainerGUID",
                    lookup_type(dict, type::kAuid, "lookup UME property type"), "register UME property");
  register_property(dict, essence, ids::kContainerHandlerGuid, u"ContainerHandlerGUID",
                    lookup_type(dict, type::kAuid, "lookup UME property type"), "register UME property");

  // Attribute lists.
  const sdk::ClassDef& mob = lookup_class(dict, cls::kMob, "lookup mob class");
  const sdk::TypeDef& attributes =
      lookup_type(dict, type::kTaggedValueStrongReferenceVector, "lookup attributes type");
  register_property(dict, mob, ids::kMobAttributeList, u"MobAttributeList", attributes,
                    "register Avid attributes");
  const sdk::TypeDef& component_attributes =
      lookup_type(dict, type::kTaggedValueStrongReferenceVector, "lookup component attributes type");
  const sdk::ClassDef& component = lookup_class(dict, cls::kComponent, "lookup component class");
  register_property(dict, component, ids::kComponentAttributeList, u"ComponentAttributeList",
                    component_attributes, "register component attributes");

  // Motion-control offset.
  const sdk::TypeDef& rational = lookup_type(dict, type::kRational, "lookup motion control rational type");
  const sdk::ClassDef& group = lookup_class(dict, cls::kOperationGroup, "lookup operation group class");
  register_property(dict, group, ids::kOffsetMapAdjust, u"OpGroupMotionCtlOffsetMapAdjust", rational,
                    "register motion control offset");
  const sdk::TypeDef& int32 = lookup_type(dict, type::kInt32, "lookup motion control integer type");

  // "Motion Control".
  {
    // The definition is owned here while it is filled in. The register_def at the end of the block
    // moves it into the dictionary, so every setting and parameter has to be applied before that
    // call.
    sdk::ObjectPtr op = create_instance(dict, cls::kOperationDefinition);
    check_hr(ops::initialize_def(*op, ids::kMotionControl, u"Motion Control", u""),
             "initialize motion control operation");
    sdk::Object& picture = lookup_def(dict, RefTarget::data_defs, sdk::datadef::kPicture,
                                      "lookup motion control picture definition");
    check_hr(ops::set_operation_data_def(*op, picture), "set motion control data definition");
    check_hr(ops::set_is_time_warp(*op, true), "set motion control timewarp");
    check_hr(ops::set_category(*op, ids::kEffectCategory), "set motion control category");
    check_hr(ops::set_number_inputs(*op, 1), "set motion control inputs");
    check_hr(ops::set_bypass(*op, 0), "set motion control bypass");
    for (const auto& mp : kMotionParameters) {
      sdk::ObjectPtr param = create_instance(dict, cls::kParameterDefinition);
      // Of the five rows only kSpeedRatio gets the rational type; the other four get int32.
      check_hr(ops::initialize_parameter_def(*param, mp.id, mp.name, u"", mp.rational ? rational : int32),
               "initialize motion control parameter");
      // The address is taken before the move, because `param` gives up the object when it is
      // registered, while the operation still has to be linked to it. Reading `param` after the
      // move would not reach the definition.
      sdk::Object* raw = param.get();
      check_hr(dict.register_def(RefTarget::parameter_defs, std::move(param)),
               "register motion control parameter");
      check_hr(ops::add_parameter_def(*op, *raw), "add motion control parameter");
    }
    check_hr(dict.register_def(RefTarget::operation_defs, std::move(op)),
             "register motion control operation");
  }

  // "Audio Warp", sharing the motion parameters.
  {
    sdk::ObjectPtr op = create_instance(dict, cls::kOperationDefinition);
    check_hr(ops::initialize_def(*op, ids::kAudioWarp, u"Audio Warp", u""),
             "initialize audio warp operation");
    sdk::Object& sound =
        lookup_def(dict, RefTarget::data_defs, sdk::datadef::kSound, "lookup audio warp sound definition");
    check_hr(ops::set_operation_data_def(*op, sound), "set audio warp data definition");
    check_hr(ops::set_is_time_warp(*op, true), "set audio warp timewarp");
    check_hr(ops::set_category(*op, ids::kEffectCategory), "set audio warp category");
    check_hr(ops::set_number_inputs(*op, 1), "set audio warp inputs");
    check_hr(ops::set_bypass(*op, 0), "set audio warp bypass");
    for (const auto& mp : kMotionParameters) {
      // Looked up, not created: the loop for "Motion Control" has already registered these ids.
      // Moving this block above that one would make the first lookup fail.
      sdk::Object& param = lookup_def(dict, RefTarget::parameter_defs, mp.id, "lookup audio warp parameter");
      check_hr(ops::add_parameter_def(*op, param), "add audio warp parameter");
    }
    check_hr(dict.register_def(RefTarget::operation_defs, std::move(op)), "register audio warp operation");
  }

  // Gain scan: every track's clips are read, even after a gain was found.
  bool needs_gain = false;
  // Reading on has an effect beyond the flag: require_field raises a failure for a track without
  // "clips", wherever it stands. Stopping at the first gain would let such a later track pass this
  // point. An empty "tracks" array simply leaves the flag false.
  for (const JobValue& track : require_field(job, "tracks").items()) {
    for (const JobValue& clip : require_field(track, "clips").items()) {
      // Tests presence, not content: a clip with "gain": null counts as well, since `has` only
      // asks whether the member exists.
      if (clip.has("gain")) needs_gain = true;
    }
  }
  if (!needs_gain) return;

  // Level definitions, unless the dictionary has them already.
  sdk::Object* amplitude = dict.lookup_def(RefTarget::parameter_defs, ids::kAmplitude);
  // Each of the three level definitions is tested on its own, so a dictionary holding some of them
  // gets just the rest. Either way `amplitude` is non-null afterwards, which the gain operation
  // below relies on.
  if (amplitude == nullptr) {
    const sdk::TypeDef& rational_type = lookup_type(dict, type::kRational, "lookup amplitude type");
    sdk::ObjectPtr param = create_instance(dict, cls::kParameterDefinition);
    check_hr(ops::initialize_parameter_def(*param, ids::kAmplitude, u"Amplitude", u"", rational_type),
             "initialize amplitude parameter");
    // Kept before the move for the same reason as `raw` above; here it also outlives the block.
    amplitude = param.get();
    check_hr(dict.register_def(RefTarget::parameter_defs, std::move(param)), "register amplitude parameter");
  }
  if (dict.lookup_def(RefTarget::interpolation_defs, ids::kLinearInterp) == nullptr) {
    sdk::ObjectPtr interp = create_instance(dict, cls::kInterpolationDefinition);
    check_hr(ops::initialize_def(*interp, ids::kLinearInterp, u"LinearInterp", u""),
             "initialize linear interpolation");
    check_hr(dict.register_def(RefTarget::interpolation_defs, std::move(interp)),
             "register linear interpolation");
  }
  // Comes after the amplitude step because the operation links to that parameter. An operation
  // that is already present is left as it is, without another link being added.
  if (dict.lookup_def(RefTarget::operation_defs, ids::kAudioGain) == nullptr) {
    sdk::ObjectPtr op = create_instance(dict, cls::kOperationDefinition);
    check_hr(ops::initialize_def(*op, ids::kAudioGain, u"Audio Gain", u""),
             "initialize audio gain operation");
    sdk::Object& sound =
        lookup_def(dict, RefTarget::data_defs, sdk::datadef::kSound, "lookup audio gain sound definition");
    check_hr(ops::set_operation_data_def(*op, sound), "set audio gain data definition");
    check_hr(ops::set_is_time_warp(*op, false), "set audio gain timewarp");
    check_hr(ops::set_category(*op, ids::kEffectCategory), "set audio gain category");
    check_hr(ops::set_number_inputs(*op, 1), "set audio gain inputs");
    // Set to 1 where both speed effects set 0. In AAF this is the one-based number of the input
    // that stands in for the effect when a reader cannot process it, so here the clip without its
    // gain.
    check_hr(ops::set_bypass(*op, 1), "set audio gain bypass");
    check_hr(ops::add_parameter_def(*op, *amplitude), "add amplitude parameter");
    check_hr(dict.register_def(RefTarget::operation_defs, std::move(op)), "register audio gain operation");
  }
}

}  // namespace rovuvirod::aaf
