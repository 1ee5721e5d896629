// Identifiers of the AAF baseline: class, type, data, container and
// operational-pattern identifiers, and the local identifiers (pids) of the
// baseline properties. Facts of the AAF standard.
#pragma once

#include <cstdint>

#include "rovuvirod/platform/aaf/types.h"

namespace rovuvirod::platform::aaf {

namespace detail {
// Builds the AAF baseline's fixed identifiers and property numbers at compile time, so they need
// no start-up initialisation. Small helpers fill in the fields a family shares and take the one
// that varies; identifiers outside those families are spelled out through make_auid. An Auid from
// cls picks the class of an object, and the 16-bit pids then address the properties on it. The
// values are part of the stored format, so changing one stops existing files from matching. This
// helper puts the code in the third field: 0x0200 gives 0D010101-0101-0200.
constexpr Auid class_auid(std::uint16_t code) {
  return make_auid(0x0D010101, 0x0101, code, {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x06, 0x01, 0x01});
}
// The code goes into the second field and the third stays zero, whereas class_auid fixes the
// second at 0x0101. So meta_auid(0x0201) begins 0D010101-0201-0000, while class_auid(0x0201) would
// begin 0D010101-0101-0201. The last eight bytes are the same, and calling the wrong helper still
// compiles.
constexpr Auid meta_auid(std::uint16_t code) {
  return make_auid(0x0D010101, code, 0x0000, {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x06, 0x01, 0x01});
}
// The whole first field varies and the next two are zero, so kUInt8 begins 01010100-0000-0000. The
// tail differs from the class helpers' in its fifth and sixth bytes, so a type identifier can
// never equal a class identifier built here. The types below all take the default last byte.
constexpr Auid type_auid(std::uint32_t d1, std::uint8_t last = 0x01) {
  return make_auid(d1, 0x0000, 0x0000, {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x04, 0x01, last});
}
}  // namespace detail

namespace cls {
// InterchangeObject, Component and Segment are abstract in AAF, so they serve for is_a tests,
// which are meant to accept derived classes, and not for Dictionary::create_instance, which fails
// for abstract classes.
inline constexpr Auid kInterchangeObject = detail::class_auid(0x0100);
inline constexpr Auid kComponent = detail::class_auid(0x0200);
inline constexpr Auid kSegment = detail::class_auid(0x0300);
inline constexpr Auid kEdgecode = detail::class_auid(0x0400);
inline constexpr Auid kEssenceGroup = detail::class_auid(0x0500);
inline constexpr Auid kEvent = detail::class_auid(0x0600);
inline constexpr Auid kGpiTrigger = detail::class_auid(0x0700);
inline constexpr Auid kCommentMarker = detail::class_auid(0x0800);
inline constexpr Auid kFiller = detail::class_auid(0x0900);
inline constexpr Auid kOperationGroup = detail::class_auid(0x0A00);
inline constexpr Auid kNestedScope = detail::class_auid(0x0B00);
inline constexpr Auid kPulldown = detail::class_auid(0x0C00);
inline constexpr Auid kScopeReference = detail::class_auid(0x0D00);
inline constexpr Auid kSelector = detail::class_auid(0x0E00);
inline constexpr Auid kSequence = detail::class_auid(0x0F00);
inline constexpr Auid kSourceReference = detail::class_auid(0x1000);
inline constexpr Auid kSourceClip = detail::class_auid(0x1100);
inline constexpr Auid kTextClip = detail::class_auid(0x1200);
inline constexpr Auid kHtmlClip = detail::class_auid(0x1300);
// datadef has a kTimecode and a kEdgecode too. Those name the kind of data a component carries,
// these the class of the object. Both are plain Auids, so the compiler does not catch a mix-up;
// keep the namespace visible where they are used.
inline constexpr Auid kTimecode = detail::class_auid(0x1400);
inline constexpr Auid kTimecodeStream = detail::class_auid(0x1500);
inline constexpr Auid kTimecodeStream12M = detail::class_auid(0x1600);
inline constexpr Auid kTransition = detail::class_auid(0x1700);
inline constexpr Auid kContentStorage = detail::class_auid(0x1800);
inline constexpr Auid kControlPoint = detail::class_auid(0x1900);
// The base of the definition kinds that follow. They inherit its identification, name and
// description, which is why pid lists those once, under the kDef names.
inline constexpr Auid kDefinitionObject = detail::class_auid(0x1A00);
inline constexpr Auid kDataDefinition = detail::class_auid(0x1B00);
inline constexpr Auid kOperationDefinition = detail::class_auid(0x1C00);
inline constexpr Auid kParameterDefinition = detail::class_auid(0x1D00);
inline constexpr Auid kPluginDefinition = detail::class_auid(0x1E00);
inline constexpr Auid kCodecDefinition = detail::class_auid(0x1F00);
inline constexpr Auid kContainerDefinition = detail::class_auid(0x2000);
inline constexpr Auid kInterpolationDefinition = detail::class_auid(0x2100);
inline constexpr Auid kDictionary = detail::class_auid(0x2200);
inline constexpr Auid kEssenceData = detail::class_auid(0x2300);
inline constexpr Auid kEssenceDescriptor = detail::class_auid(0x2400);
inline constexpr Auid kFileDescriptor = detail::class_auid(0x2500);
inline constexpr Auid kAifcDescriptor = detail::class_auid(0x2600);
inline constexpr Auid kDigitalImageDescriptor = detail::class_auid(0x2700);
inline constexpr Auid kCdciDescriptor = detail::class_auid(0x2800);
inline constexpr Auid kRgbaDescriptor = detail::class_auid(0x2900);
inline constexpr Auid kHtmlDescriptor = detail::class_auid(0x2A00);
inline constexpr Auid kTiffDescriptor = detail::class_auid(0x2B00);
inline constexpr Auid kWaveDescriptor = detail::class_auid(0x2C00);
inline constexpr Auid kFilmDescriptor = detail::class_auid(0x2D00);
inline constexpr Auid kTapeDescriptor = detail::class_auid(0x2E00);
inline constexpr Auid kHeader = detail::class_auid(0x2F00);
inline constexpr Auid kIdentification = detail::class_auid(0x3000);
inline constexpr Auid kLocator = detail::class_auid(0x3100);
inline constexpr Auid kNetworkLocator = detail::class_auid(0x3200);
inline constexpr Auid kTextLocator = detail::class_auid(0x3300);
inline constexpr Auid kMob = detail::class_auid(0x3400);
inline constexpr Auid kCompositionMob = detail::class_auid(0x3500);
inline constexpr Auid kMasterMob = detail::class_auid(0x3600);
inline constexpr Auid kSourceMob = detail::class_auid(0x3700);
inline constexpr Auid kMobSlot = detail::class_auid(0x3800);
inline constexpr Auid kEventMobSlot = detail::class_auid(0x3900);
inline constexpr Auid kStaticMobSlot = detail::class_auid(0x3A00);
inline constexpr Auid kTimelineMobSlot = detail::class_auid(0x3B00);
inline constexpr Auid kParameter = detail::class_auid(0x3C00);
inline constexpr Auid kConstantValue = detail::class_auid(0x3D00);
inline constexpr Auid kVaryingValue = detail::class_auid(0x3E00);
inline constexpr Auid kTaggedValue = detail::class_auid(0x3F00);
inline constexpr Auid kKlvData = detail::class_auid(0x4000);
inline constexpr Auid kDescriptiveMarker = detail::class_auid(0x4100);
inline constexpr Auid kSoundDescriptor = detail::class_auid(0x4200);
inline constexpr Auid kDataEssenceDescriptor = detail::class_auid(0x4300);
inline constexpr Auid kMultipleDescriptor = detail::class_auid(0x4400);
inline constexpr Auid kDescriptiveClip = detail::class_auid(0x4500);
// The codes step by 0x0100 but skip 0x4600 here, so a code cannot be worked out from a class's
// place in the list.
inline constexpr Auid kAes3PcmDescriptor = detail::class_auid(0x4700);
inline constexpr Auid kPcmDescriptor = detail::class_auid(0x4800);
inline constexpr Auid kPhysicalDescriptor = detail::class_auid(0x4900);
inline constexpr Auid kImportDescriptor = detail::class_auid(0x4A00);
inline constexpr Auid kRecordingDescriptor = detail::class_auid(0x4B00);
inline constexpr Auid kTaggedValueDefinition = detail::class_auid(0x4C00);
inline constexpr Auid kKlvDataDefinition = detail::class_auid(0x4D00);
inline constexpr Auid kAuxiliaryDescriptor = detail::class_auid(0x4E00);

// These classes describe the model itself: classes, properties and types. They use the low pids
// from 0x0003 up.
inline constexpr Auid kClassDefinition = detail::meta_auid(0x0201);
inline constexpr Auid kPropertyDefinition = detail::meta_auid(0x0202);
inline constexpr Auid kTypeDefinition = detail::meta_auid(0x0203);
inline constexpr Auid kMetaDefinition = detail::meta_auid(0x0224);
inline constexpr Auid kMetaDictionary = detail::meta_auid(0x0225);

// The class of a file's root storage.
inline constexpr Auid kRoot =
    make_auid(0xB3B398A5, 0x1C90, 0x11D4, {0x80, 0x53, 0x08, 0x00, 0x36, 0x21, 0x08, 0x04});
}  // namespace cls

namespace type {
// These identify the type of a value where the type must travel with it, as in
// Object::set_indirect, or be declared, as in Dictionary::register_optional_property.
inline constexpr Auid kUInt8 = detail::type_auid(0x01010100);
inline constexpr Auid kUInt16 = detail::type_auid(0x01010200);
inline constexpr Auid kUInt32 = detail::type_auid(0x01010300);
inline constexpr Auid kUInt64 = detail::type_auid(0x01010400);
// The signed types need their own identifiers because the stored bytes do not tell them apart:
// set_i32 stores -1 through set_u32 as 0xFFFFFFFF.
inline constexpr Auid kInt8 = detail::type_auid(0x01010500);
inline constexpr Auid kInt16 = detail::type_auid(0x01010600);
inline constexpr Auid kInt32 = detail::type_auid(0x01010700);
inline constexpr Auid kInt64 = detail::type_auid(0x01010800);
inline constexpr Auid kAuid = detail::type_auid(0x01030100);
inline constexpr Auid kBoolean = detail::type_auid(0x01040100);
inline constexpr Auid kString = detail::type_auid(0x01100200);
inline constexpr Auid kRational = detail::type_auid(0x03010100);
inline constexpr Auid kObjectReference = detail::type_auid(0x05021A00);
// Unlike the value types above, this one stands for owned objects in order, so a property of this
// type belongs to the strong_vector form and not to data.
inline constexpr Auid kTaggedValueStrongReferenceVector = detail::type_auid(0x05060800);
}  // namespace type

namespace datadef {
// Picture and sound differ only in the second field, 0x0100 against 0x0200. Timecode and edgecode
// repeat that pair under a first field that ends in 01 instead of 02, so compare whole identifiers
// and not single fields.
inline constexpr Auid kPicture =
    make_auid(0x01030202, 0x0100, 0x0000, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01});
inline constexpr Auid kSound =
    make_auid(0x01030202, 0x0200, 0x0000, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01});
inline constexpr Auid kTimecode =
    make_auid(0x01030201, 0x0100, 0x0000, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01});
inline constexpr Auid kEdgecode =
    make_auid(0x01030201, 0x0200, 0x0000, {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01});
// The legacy identifiers share no value with the current ones. Code that recognises a track's kind
// by kPicture alone misses a file that carries kLegacyPicture, so a reader has to test for both.
inline constexpr Auid kLegacyPicture =
    make_auid(0x6F3C8CE1, 0x6CEF, 0x11D2, {0x80, 0x7D, 0x00, 0x60, 0x08, 0x14, 0x3E, 0x6F});
inline constexpr Auid kLegacySound =
    make_auid(0x78E1EBE1, 0x6CEF, 0x11D2, {0x80, 0x7D, 0x00, 0x60, 0x08, 0x14, 0x3E, 0x6F});
inline constexpr Auid kLegacyTimecode =
    make_auid(0x7F275E81, 0x77E5, 0x11D2, {0x80, 0x7F, 0x00, 0x60, 0x08, 0x14, 0x3E, 0x6F});
inline constexpr Auid kLegacyEdgecode =
    make_auid(0xD2BB2AF0, 0xD234, 0x11D2, {0x89, 0xEE, 0x00, 0x60, 0x97, 0x11, 0x62, 0x12});
// This equals neither kPicture nor kLegacyPicture, so a picture test that should include it must
// name it.
inline constexpr Auid kPictureWithMatte =
    make_auid(0x05CBA731, 0x1DAA, 0x11D3, {0x80, 0xAD, 0x00, 0x60, 0x08, 0x14, 0x3E, 0x6F});
}  // namespace datadef

namespace containerdef {
// Spelled out in full because its tail, ending in 0xFF, fits none of the helpers above.
inline constexpr Auid kAafKlv =
    make_auid(0x4B464141, 0x000D, 0x4D4F, {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0xFF});
}  // namespace containerdef

// Local identifiers of baseline properties.
namespace pid {
// Root
inline constexpr std::uint16_t kRootMetaDictionary = 0x0001;
// The root object leads to the two halves of a file: the meta dictionary, which describes the
// model, and the header, from which the content is reached.
inline constexpr std::uint16_t kRootHeader = 0x0002;
// MetaDictionary, MetaDefinition, ClassDefinition, PropertyDefinition
inline constexpr std::uint16_t kMetaClassDefinitions = 0x0003;
inline constexpr std::uint16_t kMetaTypeDefinitions = 0x0004;
// Identification, name and description belong to the shared base MetaDefinition, so class,
// property and type definitions all use these three numbers.
inline constexpr std::uint16_t kMetaIdentification = 0x0005;
inline constexpr std::uint16_t kMetaName = 0x0006;
inline constexpr std::uint16_t kMetaDescription = 0x0007;
inline constexpr std::uint16_t kClassParent = 0x0008;
inline constexpr std::uint16_t kClassProperties = 0x0009;
inline constexpr std::uint16_t kClassIsConcrete = 0x000A;
inline constexpr std::uint16_t kPropertyType = 0x000B;
inline constexpr std::uint16_t kPropertyIsOptional = 0x000C;
// The value of this property is itself a pid, the one the defined property is stored under.
// Dynamic pids are assigned per file, so the same registered property may have different numbers
// in two files; its Auid is what stays the same.
inline constexpr std::uint16_t kPropertyLocalId = 0x000D;
inline constexpr std::uint16_t kPropertyIsUniqueId = 0x000E;
// InterchangeObject
inline constexpr std::uint16_t kGeneration = 0x0102;
// Component
inline constexpr std::uint16_t kComponentDataDef = 0x0201;
// A length counts edit units of the enclosing slot and means nothing without that slot's edit
// rate: 50 at 25/1 is two seconds.
inline constexpr std::uint16_t kComponentLength = 0x0202;
inline constexpr std::uint16_t kComponentKlvData = 0x0203;
inline constexpr std::uint16_t kComponentUserComments = 0x0204;
inline constexpr std::uint16_t kComponentAttributes = 0x0205;
// Segments
inline constexpr std::uint16_t kEdgecodeStart = 0x0401;
inline constexpr std::uint16_t kEdgecodeFilmKind = 0x0402;
inline constexpr std::uint16_t kEdgecodeCodeFormat = 0x0403;
inline constexpr std::uint16_t kEssenceGroupChoices = 0x0501;
inline constexpr std::uint16_t kEssenceGroupStillFrame = 0x0502;
inline constexpr std::uint16_t kEventPosition = 0x0601;
inline constexpr std::uint16_t kEventComment = 0x0602;
// Do not derive a pid from a class code. Up to Event the high bytes agree, but OperationGroup is
// class 0x0A00 with pids from 0x0B01, and the gap varies further on: Dictionary is 0x2200 with
// pids at 0x26xx.
inline constexpr std::uint16_t kOperationGroupOperation = 0x0B01;
inline constexpr std::uint16_t kOperationGroupInputs = 0x0B02;
inline constexpr std::uint16_t kOperationGroupParameters = 0x0B03;
inline constexpr std::uint16_t kOperationGroupBypassOverride = 0x0B04;
inline constexpr std::uint16_t kOperationGroupRendering = 0x0B05;
inline constexpr std::uint16_t kNestedScopeSlots = 0x0C01;
inline constexpr std::uint16_t kPulldownInput = 0x0D01;
inline constexpr std::uint16_t kPulldownKind = 0x0D02;
inline constexpr std::uint16_t kPulldownDirection = 0x0D03;
inline constexpr std::uint16_t kPulldownPhaseFrame = 0x0D04;
inline constexpr std::uint16_t kScopeReferenceRelativeScope = 0x0E01;
inline constexpr std::uint16_t kScopeReferenceRelativeSlot = 0x0E02;
inline constexpr std::uint16_t kSelectorSelected = 0x0F01;
inline constexpr std::uint16_t kSelectorAlternates = 0x0F02;
// Order matters here, because a transition overlaps the segments on either side of it. Segments of
// 100 and 100 with a transition of 20 between them make a sequence of 180, not 220.
inline constexpr std::uint16_t kSequenceComponents = 0x1001;
// SourceClip inherits these, so one clip object carries both these pids and the kSourceClip ones.
inline constexpr std::uint16_t kSourceReferenceSourceId = 0x1101;
inline constexpr std::uint16_t kSourceReferenceSlotId = 0x1102;
inline constexpr std::uint16_t kSourceReferenceChannelIds = 0x1103;
inline constexpr std::uint16_t kSourceReferenceMonoSourceSlotIds = 0x1104;
inline constexpr std::uint16_t kSourceClipStartTime = 0x1201;
inline constexpr std::uint16_t kSourceClipFadeInLength = 0x1202;
inline constexpr std::uint16_t kSourceClipFadeInType = 0x1203;
inline constexpr std::uint16_t kSourceClipFadeOutLength = 0x1204;
inline constexpr std::uint16_t kSourceClipFadeOutType = 0x1205;
inline constexpr std::uint16_t kTimecodeStart = 0x1501;
// A whole nominal rate, not the exact one: 29.97 drop-frame is stored as 30 with the drop flag
// set. The start is a frame count, so 01:00:00:00 at 25 is 90000.
inline constexpr std::uint16_t kTimecodeFps = 0x1502;
inline constexpr std::uint16_t kTimecodeDrop = 0x1503;
inline constexpr std::uint16_t kTransitionOperationGroup = 0x1801;
inline constexpr std::uint16_t kTransitionCutPoint = 0x1802;
// ContentStorage
inline constexpr std::uint16_t kContentMobs = 0x1901;
inline constexpr std::uint16_t kContentEssenceData = 0x1902;
// ControlPoint
inline constexpr std::uint16_t kControlPointValue = 0x1A02;
// A rational position within the varying value's extent, from 0 to 1, and not a frame count: 1/2
// is the midpoint.
inline constexpr std::uint16_t kControlPointTime = 0x1A03;
inline constexpr std::uint16_t kControlPointEditHint = 0x1A04;
// DefinitionObject and its kinds
inline constexpr std::uint16_t kDefIdentification = 0x1B01;
// The name is for display. Weak references to a definition hold its identification, so renaming
// one leaves them intact, while a changed identification breaks them.
inline constexpr std::uint16_t kDefName = 0x1B02;
inline constexpr std::uint16_t kDefDescription = 0x1B03;
inline constexpr std::uint16_t kOperationDefDataDef = 0x1E01;
inline constexpr std::uint16_t kOperationDefIsTimeWarp = 0x1E02;
inline constexpr std::uint16_t kOperationDefDegradeTo = 0x1E03;
// The numbers jump from 0x1E03 to 0x1E06 here, and there are gaps in other groups too. Take each
// pid from the standard and never by counting on from its neighbour.
inline constexpr std::uint16_t kOperationDefCategory = 0x1E06;
inline constexpr std::uint16_t kOperationDefNumberInputs = 0x1E07;
inline constexpr std::uint16_t kOperationDefBypass = 0x1E08;
inline constexpr std::uint16_t kOperationDefParameters = 0x1E09;
inline constexpr std::uint16_t kParameterDefType = 0x1F01;
inline constexpr std::uint16_t kParameterDefDisplayUnits = 0x1F03;
inline constexpr std::uint16_t kContainerDefEssenceIsIdentified = 0x2001;
inline constexpr std::uint16_t kCodecDefFileDescriptorClass = 0x2301;
inline constexpr std::uint16_t kCodecDefDataDefs = 0x2302;
// Dictionary
inline constexpr std::uint16_t kDictOperationDefs = 0x2603;
// Each of these properties holds the set for one kind of definition. Their order differs from that
// of RefTarget, where data_defs comes before operation_defs, so set_pid needs a mapping by case
// and not arithmetic.
inline constexpr std::uint16_t kDictParameterDefs = 0x2604;
inline constexpr std::uint16_t kDictDataDefs = 0x2605;
inline constexpr std::uint16_t kDictPluginDefs = 0x2606;
inline constexpr std::uint16_t kDictCodecDefs = 0x2607;
inline constexpr std::uint16_t kDictContainerDefs = 0x2608;
inline constexpr std::uint16_t kDictInterpolationDefs = 0x2609;
inline constexpr std::uint16_t kDictKlvDataDefs = 0x260A;
inline constexpr std::uint16_t kDictTaggedValueDefs = 0x260B;
// EssenceData
inline constexpr std::uint16_t kEssenceDataMobId = 0x2701;
// Descriptors
inline constexpr std::uint16_t kDescriptorLocators = 0x2F01;
inline constexpr std::uint16_t kDescriptorSubDescriptors = 0x2F02;
inline constexpr std::uint16_t kFileSampleRate = 0x3001;
// Counted in units of kFileSampleRate: 96000 at 48000/1 is two seconds.
inline constexpr std::uint16_t kFileLength = 0x3002;
inline constexpr std::uint16_t kFileContainerFormat = 0x3004;
inline constexpr std::uint16_t kFileCodecDef = 0x3005;
inline constexpr std::uint16_t kFileLinkedSlotId = 0x3006;
inline constexpr std::uint16_t kImageCompression = 0x3201;
// Height comes before width in the stored, sampled and display pairs, while the offsets run X
// before Y. The pids are all plain 16-bit numbers, so a swapped pair compiles unnoticed.
inline constexpr std::uint16_t kImageStoredHeight = 0x3202;
inline constexpr std::uint16_t kImageStoredWidth = 0x3203;
inline constexpr std::uint16_t kImageSampledHeight = 0x3204;
inline constexpr std::uint16_t kImageSampledWidth = 0x3205;
inline constexpr std::uint16_t kImageSampledXOffset = 0x3206;
inline constexpr std::uint16_t kImageSampledYOffset = 0x3207;
inline constexpr std::uint16_t kImageDisplayHeight = 0x3208;
inline constexpr std::uint16_t kImageDisplayWidth = 0x3209;
inline constexpr std::uint16_t kImageDisplayXOffset = 0x320A;
inline constexpr std::uint16_t kImageDisplayYOffset = 0x320B;
inline constexpr std::uint16_t kImageFrameLayout = 0x320C;
inline constexpr std::uint16_t kImageVideoLineMap = 0x320D;
inline constexpr std::uint16_t kImageAspectRatio = 0x320E;
inline constexpr std::uint16_t kCdciComponentWidth = 0x3301;
// With the vertical factor at 0x3308 this gives the chroma layout: 2 and 1 for 4:2:2, 2 and 2 for
// 4:2:0.
inline constexpr std::uint16_t kCdciHorizontalSubsampling = 0x3302;
inline constexpr std::uint16_t kCdciColorSiting = 0x3303;
inline constexpr std::uint16_t kCdciVerticalSubsampling = 0x3308;
// Header
inline constexpr std::uint16_t kHeaderByteOrder = 0x3B01;
inline constexpr std::uint16_t kHeaderLastModified = 0x3B02;
inline constexpr std::uint16_t kHeaderContent = 0x3B03;
// The object held here carries the kDict sets, and Dictionary::attach is given it so that
// definitions can be looked up in them.
inline constexpr std::uint16_t kHeaderDictionary = 0x3B04;
inline constexpr std::uint16_t kHeaderVersion = 0x3B05;
inline constexpr std::uint16_t kHeaderIdentificationList = 0x3B06;
inline constexpr std::uint16_t kHeaderObjectModelVersion = 0x3B07;
inline constexpr std::uint16_t kHeaderOperationalPattern = 0x3B09;
inline constexpr std::uint16_t kHeaderEssenceContainers = 0x3B0A;
inline constexpr std::uint16_t kHeaderDescriptiveSchemes = 0x3B0B;
// Identification
inline constexpr std::uint16_t kIdentCompanyName = 0x3C01;
inline constexpr std::uint16_t kIdentProductName = 0x3C02;
inline constexpr std::uint16_t kIdentProductVersion = 0x3C03;
inline constexpr std::uint16_t kIdentProductVersionString = 0x3C04;
inline constexpr std::uint16_t kIdentProductId = 0x3C05;
inline constexpr std::uint16_t kIdentDate = 0x3C06;
inline constexpr std::uint16_t kIdentToolkitVersion = 0x3C07;
inline constexpr std::uint16_t kIdentPlatform = 0x3C08;
// An object's kGeneration refers to this value, which links the object to the identification entry
// of the program that last wrote it.
inline constexpr std::uint16_t kIdentGenerationAuid = 0x3C09;
// Sound and PCM descriptors
inline constexpr std::uint16_t kSoundQuantizationBits = 0x3D01;
inline constexpr std::uint16_t kSoundLocked = 0x3D02;
inline constexpr std::uint16_t kSoundAudioSamplingRate = 0x3D03;
inline constexpr std::uint16_t kSoundChannels = 0x3D07;
// PcmDescriptor derives from SoundDescriptor and its pids continue in the same 0x3D range,
// although the class codes are 0x4800 and 0x4200. For two 24-bit channels at 48000 the block align
// is 6 bytes and the average 288000 bytes per second.
inline constexpr std::uint16_t kPcmAverageBps = 0x3D09;
inline constexpr std::uint16_t kPcmBlockAlign = 0x3D0A;
inline constexpr std::uint16_t kPcmSequenceOffset = 0x3D0B;
// Locators
inline constexpr std::uint16_t kNetworkLocatorUrl = 0x4001;
inline constexpr std::uint16_t kTextLocatorName = 0x4101;
// Mob
inline constexpr std::uint16_t kMobId = 0x4401;
// The name need not be unique. A mob is identified by kMobId, the value that source references
// hold to point at it.
inline constexpr std::uint16_t kMobName = 0x4402;
inline constexpr std::uint16_t kMobSlots = 0x4403;
inline constexpr std::uint16_t kMobLastModified = 0x4404;
inline constexpr std::uint16_t kMobCreationTime = 0x4405;
inline constexpr std::uint16_t kMobUserComments = 0x4406;
inline constexpr std::uint16_t kMobKlvData = 0x4407;
inline constexpr std::uint16_t kMobUsageCode = 0x4408;
inline constexpr std::uint16_t kMobAttributes = 0x4409;
inline constexpr std::uint16_t kCompositionDefaultFadeLength = 0x4501;
inline constexpr std::uint16_t kCompositionDefaultFadeType = 0x4502;
inline constexpr std::uint16_t kCompositionDefaultFadeEditUnit = 0x4503;
inline constexpr std::uint16_t kCompositionRendering = 0x4504;
inline constexpr std::uint16_t kSourceMobEssenceDescription = 0x4701;
// Mob slots
inline constexpr std::uint16_t kSlotId = 0x4801;
inline constexpr std::uint16_t kSlotName = 0x4802;
inline constexpr std::uint16_t kSlotSegment = 0x4803;
inline constexpr std::uint16_t kSlotPhysicalTrackNumber = 0x4804;
inline constexpr std::uint16_t kEventSlotEditRate = 0x4901;
inline constexpr std::uint16_t kEventSlotOrigin = 0x4902;
// The edit rate is defined separately by event and timeline slots, not by their common base, so a
// reader must choose the pid by the slot's class. A static slot has no rate at all.
inline constexpr std::uint16_t kTimelineSlotEditRate = 0x4B01;
inline constexpr std::uint16_t kTimelineSlotOrigin = 0x4B02;
inline constexpr std::uint16_t kTimelineSlotMarkIn = 0x4B03;
inline constexpr std::uint16_t kTimelineSlotMarkOut = 0x4B04;
inline constexpr std::uint16_t kTimelineSlotUserPos = 0x4B05;
// Parameters
inline constexpr std::uint16_t kParameterDefinition = 0x4C01;
// Like a control point's value, this is of the indirect type, with the type's identifier stored
// alongside the bytes. Use set_indirect and get_indirect; reading it as a plain number would take
// in the type as well.
inline constexpr std::uint16_t kConstantValueValue = 0x4D01;
inline constexpr std::uint16_t kVaryingValueInterpolation = 0x4E01;
inline constexpr std::uint16_t kVaryingValuePoints = 0x4E02;
// TaggedValue, KLVData
inline constexpr std::uint16_t kTaggedValueName = 0x5001;
// Also an indirect value, so two tagged values in one list can hold different types. The pid is
// 0x5003, not 0x5002.
inline constexpr std::uint16_t kTaggedValueValue = 0x5003;
inline constexpr std::uint16_t kKlvDataValue = 0x5101;
}  // namespace pid

// Dynamic pids (properties a file registers) are assigned from here down.
inline constexpr std::uint16_t kFirstDynamicPid = 0xFFFF;
// The range 0xFFFF down to 0x8000 leaves room for 32768 dynamic pids and stays clear of the
// highest baseline pid above, 0x5101. Dictionary starts its own counter from a literal 0xFFFF, so
// a change to the first dynamic pid has to be made there too.
inline constexpr std::uint16_t kLowestDynamicPid = 0x8000;

}  // namespace rovuvirod::platform::aaf
