/*
 * Holds the built-in AAF object model as constant tables: the class tree, the properties each
 * class adds, the basic value types, and full property and type identifiers for a small group of
 * classes. The tables are joined by identifier: a class row names its parent, a property row names
 * the class that declares it, and an identified row repeats a class and property id pair to add to
 * what the property table says. Callers get each table as a read-only span. Nothing here is built
 * at run time or changes afterwards, so the accessors can be called in any order and share no
 * mutable state.
 */
#include "baseline_tables.h"

#include "rovuvirod/platform/aaf/baseline.h"

namespace rovuvirod::platform::aaf::baseline {
namespace {

using namespace cls;
// Shorter name for the root of the interchange classes, which recurs as a parent throughout the
// class table. It is a copy of the same value, so comparisons with kInterchangeObject still match.
constexpr Auid kIO = kInterchangeObject;

// Each row gives the class id, its name, its parent's id and whether objects of exactly that class
// may exist. A root names itself as parent, so a walk up the tree must stop when parent and class
// are equal, not at a zero id; InterchangeObject, MetaDefinition, MetaDictionary and Root end this
// way. AES3PCMDescriptor, for example, climbs through PCMDescriptor, SoundDescriptor,
// FileDescriptor and EssenceDescriptor to InterchangeObject in five steps. Parents stand before
// their children, so one forward pass can link the tree; keep that order for new rows. True in the
// last column does not mean leaf: SourceClip is true and still has a child.
constexpr ClassEntry kClasses[] = {
    {kIO, "InterchangeObject", kIO, false},
    {kComponent, "Component", kIO, false},
    {kSegment, "Segment", kComponent, false},
    {kEdgecode, "EdgeCode", kSegment, true},
    {kEssenceGroup, "EssenceGroup", kSegment, true},
    {kEvent, "Event", kSegment, false},
    {kGpiTrigger, "GPITrigger", kEvent, true},
    {kCommentMarker, "CommentMarker", kEvent, true},
    {kDescriptiveMarker, "DescriptiveMarker", kCommentMarker, true},
    {kFiller, "Filler", kSegment, true},
    {kOperationGroup, "OperationGroup", kSegment, true},
    {kNestedScope, "NestedScope", kSegment, true},
    {kPulldown, "Pulldown", kSegment, true},
    {kScopeReference, "ScopeReference", kSegment, true},
    {kSelector, "Selector", kSegment, true},
    {kSequence, "Sequence", kSegment, true},
    {kSourceReference, "SourceReference", kSegment, false},
    {kSourceClip, "SourceClip", kSourceReference, true},
    {kDescriptiveClip, "DescriptiveClip", kSourceClip, true},
    {kTextClip, "TextClip", kSourceReference, false},
    {kHtmlClip, "HTMLClip", kTextClip, true},
    {kTimecode, "Timecode", kSegment, true},
    {kTimecodeStream, "TimecodeStream", kSegment, false},
    {kTimecodeStream12M, "TimecodeStream12M", kTimecodeStream, true},
    {kTransition, "Transition", kComponent, true},
    {kContentStorage, "ContentStorage", kIO, true},
    {kControlPoint, "ControlPoint", kIO, true},
    {kDefinitionObject, "DefinitionObject", kIO, false},
    {kDataDefinition, "DataDefinition", kDefinitionObject, true},
    {kOperationDefinition, "OperationDefinition", kDefinitionObject, true},
    {kParameterDefinition, "ParameterDefinition", kDefinitionObject, true},
    {kPluginDefinition, "PluginDefinition", kDefinitionObject, true},
    {kCodecDefinition, "CodecDefinition", kDefinitionObject, true},
    {kContainerDefinition, "ContainerDefinition", kDefinitionObject, true},
    {kInterpolationDefinition, "InterpolationDefinition", kDefinitionObject, true},
    {kTaggedValueDefinition, "TaggedValueDefinition", kDefinitionObject, true},
    {kKlvDataDefinition, "KLVDataDefinition", kDefinitionObject, true},
    {kDictionary, "Dictionary", kIO, true},
    {kEssenceData, "EssenceData", kIO, true},
    {kEssenceDescriptor, "EssenceDescriptor", kIO, false},
    {kFileDescriptor, "FileDescriptor", kEssenceDescriptor, false},
    {kAifcDescriptor, "AIFCDescriptor", kFileDescriptor, true},
    {kDigitalImageDescriptor, "DigitalImageDescriptor", kFileDescriptor, false},
    {kCdciDescriptor, "CDCIDescriptor", kDigitalImageDescriptor, true},
    {kRgbaDescriptor, "RGBADescriptor", kDigitalImageDescriptor, true},
    {kHtmlDescriptor, "HTMLDescriptor", kFileDescriptor, true},
    {kTiffDescriptor, "TIFFDescriptor", kFileDescriptor, true},
    {kWaveDescriptor, "WAVEDescriptor", kFileDescriptor, true},
    {kSoundDescriptor, "SoundDescriptor", kFileDescriptor, true},
    {kPcmDescriptor, "PCMDescriptor", kSoundDescriptor, true},
    {kAes3PcmDescriptor, "AES3PCMDescriptor", kPcmDescriptor, true},
    {kDataEssenceDescriptor, "DataEssenceDescriptor", kFileDescriptor, true},
    {kMultipleDescriptor, "MultipleDescriptor", kFileDescriptor, true},
    {kPhysicalDescriptor, "PhysicalDescriptor", kEssenceDescriptor, false},
    {kImportDescriptor, "ImportDescriptor", kPhysicalDescriptor, true},
    {kRecordingDescriptor, "RecordingDescriptor", kPhysicalDescriptor, true},
    {kAuxiliaryDescriptor, "AuxiliaryDescriptor", kPhysicalDescriptor, true},
    {kFilmDescriptor, "FilmDescriptor", kEssenceDescriptor, true},
    {kTapeDescriptor, "TapeDescriptor", kEssenceDescriptor, true},
    {kHeader, "Header", kIO, true},
    {kIdentification, "Identification", kIO, true},
    {kLocator, "Locator", kIO, false},
    {kNetworkLocator, "NetworkLocator", kLocator, true},
    {kTextLocator, "TextLocator", kLocator, true},
    {kMob, "Mob", kIO, false},
    {kCompositionMob, "CompositionMob", kMob, true},
    {kMasterMob, "MasterMob", kMob, true},
    {kSourceMob, "SourceMob", kMob, true},
    {kMobSlot, "MobSlot", kIO, false},
    {kEventMobSlot, "EventMobSlot", kMobSlot, true},
    {kStaticMobSlot, "StaticMobSlot", kMobSlot, true},
    {kTimelineMobSlot, "TimelineMobSlot", kMobSlot, true},
    {kParameter, "Parameter", kIO, false},
    {kConstantValue, "ConstantValue", kParameter, true},
    {kVaryingValue, "VaryingValue", kParameter, true},
    {kTaggedValue, "TaggedValue", kIO, true},
    {kKlvData, "KLVData", kIO, true},
    {kMetaDefinition, "MetaDefinition", kMetaDefinition, false},
    {kClassDefinition, "ClassDefinition", kMetaDefinition, true},
    {kPropertyDefinition, "PropertyDefinition", kMetaDefinition, true},
    {kTypeDefinition, "TypeDefinition", kMetaDefinition, false},
    {kMetaDictionary, "MetaDictionary", kMetaDictionary, true},
    {kRoot, "Root", kRoot, true},
};

// A value held as bytes, not as an object of its own. A Parameter's Definition has this form
// rather than W, so its row names no set to look in. The form belongs to the row, not to the name:
// Rendering is D on CompositionMob but S on OperationGroup.
constexpr Form D = Form::data;
// One object owned by its holder. Owning forms make up the path through a file: Root's Header (S),
// its Content (S), the Mobs there (SS), a mob's Slots (SV) and a slot's Segment (S).
constexpr Form S = Form::strong;
// Owned objects in a meaningful order, such as the Components of a Sequence, which follow one
// another in time. This is the form that take_object_list and put_object_list deal with.
constexpr Form SV = Form::strong_vector;
// Owned objects in a set, where position carries no meaning. The sets of Dictionary and
// MetaDictionary also carry a target, which marks them as the home of the definitions that weak
// references point to; Mobs and EssenceData are sets without one.
constexpr Form SS = Form::strong_set;
// A reference to one object that something else owns. The row must say which set of definitions
// holds that object, since the property alone does not; for this reason W, WV and WS rows all
// carry a target other than N.
constexpr Form W = Form::weak;
// Weak references in a meaningful order, as in an operation's DegradeTo list. The target applies
// to the whole list, so its elements all come from one set.
constexpr Form WV = Form::weak_vector;
// Weak references without order. ParametersDefined is the one row of this form: the operation
// definition lists its parameters, while the Dictionary's ParameterDefinitions set owns them.
constexpr Form WS = Form::weak_set;
// No definition set is involved. That is so for data, and also for owned objects outside the
// definition sets, because an owner reaches them directly.
constexpr RefTarget N = RefTarget::none;
// The last column of a property row answers "may it be absent?", so true is the lenient value.
// Reading it as "required" would turn the whole table round.
constexpr bool Opt = true;
// The object is incomplete without the property. As with the form, this is settled per class:
// Length is Req on FileDescriptor but Opt on Component.
constexpr bool Req = false;

namespace p = pid;

// A property is listed once, at the class that declares it, and subclasses inherit it; the full
// set for a class needs the rows of its ancestors too. SourceClip has 5 rows of its own, 4 from
// SourceReference, none from Segment, 5 from Component and 1 from InterchangeObject: 15 in all, of
// which just DataDefinition and SourceMobSlotID are required. A class without rows, such as
// Filler, adds nothing to what it inherits. Names are unique only within a class (Name and Start
// occur under several), so look a property up by class as well. A new weak row needs a target
// whose owning set is also listed.
constexpr PropertyEntry kProperties[] = {
    {kRoot, p::kRootMetaDictionary, "MetaDictionary", S, N, Req},
    {kRoot, p::kRootHeader, "Header", S, N, Req},
    {kMetaDictionary, p::kMetaClassDefinitions, "ClassDefinitions", SS, RefTarget::class_defs, Opt},
    {kMetaDictionary, p::kMetaTypeDefinitions, "TypeDefinitions", SS, RefTarget::type_defs, Opt},
    {kMetaDefinition, p::kMetaIdentification, "Identification", D, N, Req},
    {kMetaDefinition, p::kMetaName, "Name", D, N, Req},
    {kMetaDefinition, p::kMetaDescription, "Description", D, N, Opt},
    {kClassDefinition, p::kClassParent, "ParentClass", W, RefTarget::class_defs, Req},
    {kClassDefinition, p::kClassProperties, "Properties", SS, RefTarget::none, Opt},
    {kClassDefinition, p::kClassIsConcrete, "IsConcrete", D, N, Req},
    {kPropertyDefinition, p::kPropertyType, "Type", D, N, Req},
    {kPropertyDefinition, p::kPropertyIsOptional, "IsOptional", D, N, Req},
    {kPropertyDefinition, p::kPropertyLocalId, "LocalIdentification", D, N, Req},
    {kPropertyDefinition, p::kPropertyIsUniqueId, "IsUniqueIdentifier", D, N, Opt},

    {kIO, p::kGeneration, "Generation", D, N, Opt},

    {kComponent, p::kComponentDataDef, "DataDefinition", W, RefTarget::data_defs, Req},
    {kComponent, p::kComponentLength, "Length", D, N, Opt},
    {kComponent, p::kComponentKlvData, "KLVData", SV, N, Opt},
    {kComponent, p::kComponentUserComments, "UserComments", SV, N, Opt},
    {kComponent, p::kComponentAttributes, "Attributes", SV, N, Opt},

    {kEdgecode, p::kEdgecodeStart, "Start", D, N, Req},
    {kEdgecode, p::kEdgecodeFilmKind, "FilmKind", D, N, Req},
    {kEdgecode, p::kEdgecodeCodeFormat, "CodeFormat", D, N, Req},
    {kEssenceGroup, p::kEssenceGroupChoices, "Choices", SV, N, Req},
    {kEssenceGroup, p::kEssenceGroupStillFrame, "StillFrame", S, N, Opt},
    {kEvent, p::kEventPosition, "Position", D, N, Req},
    {kEvent, p::kEventComment, "Comment", D, N, Opt},
    {kOperationGroup, p::kOperationGroupOperation, "Operation", W, RefTarget::operation_defs, Req},
    {kOperationGroup, p::kOperationGroupInputs, "InputSegments", SV, N, Opt},
    {kOperationGroup, p::kOperationGroupParameters, "Parameters", SV, N, Opt},
    {kOperationGroup, p::kOperationGroupBypassOverride, "BypassOverride", D, N, Opt},
    {kOperationGroup, p::kOperationGroupRendering, "Rendering", S, N, Opt},
    {kNestedScope, p::kNestedScopeSlots, "Slots", SV, N, Req},
    {kPulldown, p::kPulldownInput, "InputSegment", S, N, Req},
    {kPulldown, p::kPulldownKind, "PulldownKind", D, N, Req},
    {kPulldown, p::kPulldownDirection, "PulldownDirection", D, N, Req},
    {kPulldown, p::kPulldownPhaseFrame, "PhaseFrame", D, N, Req},
    {kScopeReference, p::kScopeReferenceRelativeScope, "RelativeScope", D, N, Req},
    {kScopeReference, p::kScopeReferenceRelativeSlot, "RelativeSlot", D, N, Req},
    {kSelector, p::kSelectorSelected, "Selected", S, N, Req},
    {kSelector, p::kSelectorAlternates, "Alternates", SV, N, Opt},
    {kSequence, p::kSequenceComponents, "Components", SV, N, Req},
    {kSourceReference, p::kSourceReferenceSourceId, "SourceID", D, N, Opt},
    {kSourceReference, p::kSourceReferenceSlotId, "SourceMobSlotID", D, N, Req},
    {kSourceReference, p::kSourceReferenceChannelIds, "ChannelIDs", D, N, Opt},
    {kSourceReference, p::kSourceReferenceMonoSourceSlotIds, "MonoSourceSlotIDs", D, N, Opt},
    {kSourceClip, p::kSourceClipStartTime, "StartTime", D, N, Opt},
    {kSourceClip, p::kSourceClipFadeInLength, "FadeInLength", D, N, Opt},
    {kSourceClip, p::kSourceClipFadeInType, "FadeInType", D, N, Opt},
    {kSourceClip, p::kSourceClipFadeOutLength, "FadeOutLength", D, N, Opt},
    {kSourceClip, p::kSourceClipFadeOutType, "FadeOutType", D, N, Opt},
    {kTimecode, p::kTimecodeStart, "Start", D, N, Req},
    {kTimecode, p::kTimecodeFps, "FPS", D, N, Req},
    {kTimecode, p::kTimecodeDrop, "Drop", D, N, Req},
    {kTransition, p::kTransitionOperationGroup, "OperationGroup", S, N, Req},
    {kTransition, p::kTransitionCutPoint, "CutPoint", D, N, Req},

    {kContentStorage, p::kContentMobs, "Mobs", SS, N, Req},
    {kContentStorage, p::kContentEssenceData, "EssenceData", SS, N, Opt},

    {kControlPoint, p::kControlPointValue, "Value", D, N, Req},
    {kControlPoint, p::kControlPointTime, "Time", D, N, Req},
    {kControlPoint, p::kControlPointEditHint, "EditHint", D, N, Opt},

    {kDefinitionObject, p::kDefIdentification, "Identification", D, N, Req},
    {kDefinitionObject, p::kDefName, "Name", D, N, Req},
    {kDefinitionObject, p::kDefDescription, "Description", D, N, Opt},
    {kOperationDefinition, p::kOperationDefDataDef, "DataDefinition", W, RefTarget::data_defs, Req},
    {kOperationDefinition, p::kOperationDefIsTimeWarp, "IsTimeWarp", D, N, Opt},
    {kOperationDefinition, p::kOperationDefDegradeTo, "DegradeTo", WV, RefTarget::operation_defs, Opt},
    {kOperationDefinition, p::kOperationDefCategory, "OperationCategory", D, N, Opt},
    {kOperationDefinition, p::kOperationDefNumberInputs, "NumberInputs", D, N, Req},
    {kOperationDefinition, p::kOperationDefBypass, "Bypass", D, N, Opt},
    {kOperationDefinition, p::kOperationDefParameters, "ParametersDefined", WS, RefTarget::parameter_defs,
     Opt},
    {kParameterDefinition, p::kParameterDefType, "Type", W, RefTarget::type_defs, Req},
    {kParameterDefinition, p::kParameterDefDisplayUnits, "DisplayUnits", D, N, Opt},
    {kContainerDefinition, p::kContainerDefEssenceIsIdentified, "EssenceIsIdentified", D, N, Opt},
    {kCodecDefinition, p::kCodecDefFileDescriptorClass, "FileDescriptorClass", W, RefTarget::class_defs, Req},
    {kCodecDefinition, p::kCodecDefDataDefs, "DataDefinitions", WV, RefTarget::data_defs, Req},

    {kDictionary, p::kDictOperationDefs, "OperationDefinitions", SS, RefTarget::operation_defs, Opt},
    {kDictionary, p::kDictParameterDefs, "ParameterDefinitions", SS, RefTarget::parameter_defs, Opt},
    {kDictionary, p::kDictDataDefs, "DataDefinitions", SS, RefTarget::data_defs, Opt},
    {kDictionary, p::kDictPluginDefs, "PluginDefinitions", SS, RefTarget::plugin_defs, Opt},
    {kDictionary, p::kDictCodecDefs, "CodecDefinitions", SS, RefTarget::codec_defs, Opt},
    {kDictionary, p::kDictContainerDefs, "ContainerDefinitions", SS, RefTarget::container_defs, Opt},
    {kDictionary, p::kDictInterpolationDefs, "InterpolationDefinitions", SS, RefTarget::interpolation_defs,
     Opt},
    {kDictionary, p::kDictKlvDataDefs, "KLVDataDefinitions", SS, RefTarget::klv_data_defs, Opt},
    {kDictionary, p::kDictTaggedValueDefs, "TaggedValueDefinitions", SS, RefTarget::tagged_value_defs, Opt},

    {kEssenceData, p::kEssenceDataMobId, "MobID", D, N, Req},

    {kEssenceDescriptor, p::kDescriptorLocators, "Locator", SV, N, Opt},
    {kFileDescriptor, p::kFileSampleRate, "SampleRate", D, N, Req},
    {kFileDescriptor, p::kFileLength, "Length", D, N, Req},
    {kFileDescriptor, p::kFileContainerFormat, "ContainerFormat", W, RefTarget::container_defs, Opt},
    {kFileDescriptor, p::kFileCodecDef, "CodecDefinition", W, RefTarget::codec_defs, Opt},
    {kFileDescriptor, p::kFileLinkedSlotId, "LinkedSlotID", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageCompression, "Compression", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageStoredHeight, "StoredHeight", D, N, Req},
    {kDigitalImageDescriptor, p::kImageStoredWidth, "StoredWidth", D, N, Req},
    {kDigitalImageDescriptor, p::kImageSampledHeight, "SampledHeight", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageSampledWidth, "SampledWidth", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageSampledXOffset, "SampledXOffset", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageSampledYOffset, "SampledYOffset", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageDisplayHeight, "DisplayHeight", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageDisplayWidth, "DisplayWidth", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageDisplayXOffset, "DisplayXOffset", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageDisplayYOffset, "DisplayYOffset", D, N, Opt},
    {kDigitalImageDescriptor, p::kImageFrameLayout, "FrameLayout", D, N, Req},
    {kDigitalImageDescriptor, p::kImageVideoLineMap, "VideoLineMap", D, N, Req},
    {kDigitalImageDescriptor, p::kImageAspectRatio, "ImageAspectRatio", D, N, Req},
    {kCdciDescriptor, p::kCdciComponentWidth, "ComponentWidth", D, N, Req},
    {kCdciDescriptor, p::kCdciHorizontalSubsampling, "HorizontalSubsampling", D, N, Req},
    {kCdciDescriptor, p::kCdciColorSiting, "ColorSiting", D, N, Opt},
    {kCdciDescriptor, p::kCdciVerticalSubsampling, "VerticalSubsampling", D, N, Opt},
    {kSoundDescriptor, p::kSoundQuantizationBits, "QuantizationBits", D, N, Req},
    {kSoundDescriptor, p::kSoundLocked, "Locked", D, N, Opt},
    {kSoundDescriptor, p::kSoundAudioSamplingRate, "AudioSamplingRate", D, N, Req},
    {kSoundDescriptor, p::kSoundChannels, "Channels", D, N, Req},
    {kPcmDescriptor, p::kPcmAverageBps, "AverageBPS", D, N, Req},
    {kPcmDescriptor, p::kPcmBlockAlign, "BlockAlign", D, N, Req},
    {kPcmDescriptor, p::kPcmSequenceOffset, "SequenceOffset", D, N, Opt},

    {kHeader, p::kHeaderByteOrder, "ByteOrder", D, N, Req},
    {kHeader, p::kHeaderLastModified, "LastModified", D, N, Req},
    {kHeader, p::kHeaderContent, "Content", S, N, Req},
    {kHeader, p::kHeaderDictionary, "Dictionary", S, N, Req},
    {kHeader, p::kHeaderVersion, "Version", D, N, Req},
    {kHeader, p::kHeaderIdentificationList, "IdentificationList", SV, N, Req},
    {kHeader, p::kHeaderObjectModelVersion, "ObjectModelVersion", D, N, Opt},
    {kHeader, p::kHeaderOperationalPattern, "OperationalPattern", D, N, Opt},
    {kHeader, p::kHeaderEssenceContainers, "EssenceContainers", D, N, Opt},
    {kHeader, p::kHeaderDescriptiveSchemes, "DescriptiveSchemes", D, N, Opt},

    {kIdentification, p::kIdentCompanyName, "CompanyName", D, N, Req},
    {kIdentification, p::kIdentProductName, "ProductName", D, N, Req},
    {kIdentification, p::kIdentProductVersion, "ProductVersion", D, N, Opt},
    {kIdentification, p::kIdentProductVersionString, "ProductVersionString", D, N, Req},
    {kIdentification, p::kIdentProductId, "ProductID", D, N, Req},
    {kIdentification, p::kIdentDate, "Date", D, N, Req},
    {kIdentification, p::kIdentToolkitVersion, "ToolkitVersion", D, N, Opt},
    {kIdentification, p::kIdentPlatform, "Platform", D, N, Opt},
    {kIdentification, p::kIdentGenerationAuid, "GenerationAUID", D, N, Req},

    {kNetworkLocator, p::kNetworkLocatorUrl, "URLString", D, N, Req},
    {kTextLocator, p::kTextLocatorName, "Name", D, N, Req},

    {kMob, p::kMobId, "MobID", D, N, Req},
    {kMob, p::kMobName, "Name", D, N, Opt},
    {kMob, p::kMobSlots, "Slots", SV, N, Req},
    {kMob, p::kMobLastModified, "LastModified", D, N, Req},
    {kMob, p::kMobCreationTime, "CreationTime", D, N, Req},
    {kMob, p::kMobUserComments, "UserComments", SV, N, Opt},
    {kMob, p::kMobKlvData, "KLVData", SV, N, Opt},
    {kMob, p::kMobUsageCode, "UsageCode", D, N, Opt},
    {kMob, p::kMobAttributes, "Attributes", SV, N, Opt},
    {kCompositionMob, p::kCompositionDefaultFadeLength, "DefaultFadeLength", D, N, Opt},
    {kCompositionMob, p::kCompositionDefaultFadeType, "DefFadeType", D, N, Opt},
    {kCompositionMob, p::kCompositionDefaultFadeEditUnit, "DefFadeEditUnit", D, N, Opt},
    {kCompositionMob, p::kCompositionRendering, "Rendering", D, N, Opt},
    {kSourceMob, p::kSourceMobEssenceDescription, "EssenceDescription", S, N, Req},

    {kMobSlot, p::kSlotId, "SlotID", D, N, Req},
    {kMobSlot, p::kSlotName, "SlotName", D, N, Opt},
    {kMobSlot, p::kSlotSegment, "Segment", S, N, Req},
    {kMobSlot, p::kSlotPhysicalTrackNumber, "PhysicalTrackNumber", D, N, Opt},
    {kEventMobSlot, p::kEventSlotEditRate, "EditRate", D, N, Req},
    {kEventMobSlot, p::kEventSlotOrigin, "EventSlotOrigin", D, N, Opt},
    {kTimelineMobSlot, p::kTimelineSlotEditRate, "EditRate", D, N, Req},
    {kTimelineMobSlot, p::kTimelineSlotOrigin, "Origin", D, N, Req},
    {kTimelineMobSlot, p::kTimelineSlotMarkIn, "MarkIn", D, N, Opt},
    {kTimelineMobSlot, p::kTimelineSlotMarkOut, "MarkOut", D, N, Opt},
    {kTimelineMobSlot, p::kTimelineSlotUserPos, "UserPos", D, N, Opt},

    {kParameter, p::kParameterDefinition, "Definition", D, N, Req},
    {kConstantValue, p::kConstantValueValue, "Value", D, N, Req},
    {kVaryingValue, p::kVaryingValueInterpolation, "Interpolation", W, RefTarget::interpolation_defs, Req},
    {kVaryingValue, p::kVaryingValuePoints, "PointList", SV, N, Req},

    {kTaggedValue, p::kTaggedValueName, "Name", D, N, Req},
    {kTaggedValue, p::kTaggedValueValue, "Value", D, N, Req},
    {kKlvData, p::kKlvDataValue, "Value", D, N, Req},
};

// Pairs a type's identifier with its name. The spelling is not uniform: the integers and the
// string carry the aaf prefix, while AUID, Boolean, Rational and the reference types do not, so a
// lookup by name has to use the exact text. Rows hold no size or layout; code that needs these
// must get them from elsewhere.
constexpr TypeEntry kTypes[] = {
    {type::kUInt8, "aafUInt8"},
    {type::kUInt16, "aafUInt16"},
    {type::kUInt32, "aafUInt32"},
    {type::kUInt64, "aafUInt64"},
    {type::kInt8, "aafInt8"},
    {type::kInt16, "aafInt16"},
    {type::kInt32, "aafInt32"},
    {type::kInt64, "aafInt64"},
    {type::kAuid, "AUID"},
    {type::kBoolean, "Boolean"},
    {type::kString, "aafString"},
    {type::kRational, "Rational"},
    {type::kObjectReference, "ObjectReference"},
    {type::kTaggedValueStrongReferenceVector, "TaggedValueStrongReferenceVector"},
};

// Builds a property identifier. The first seven bytes of data4 are the same for all of them and
// the last is the version, so prop(0x01011510, 0, 0, 0x01) ends in 01 01 01 01 and the same
// numbers with version 0x02 would end in 01 01 01 02. Auid equality compares every byte, so a
// wrong version gives an identifier that matches nothing. The version parameter is one byte wide
// because it goes into a braced list of bytes, where a wider variable would be a narrowing error.
constexpr Auid prop(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::uint8_t version) {
  return make_auid(d1, d2, d3, {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, version});
}
// Builds a type identifier from its first number alone; data2, data3 and the version byte are
// fixed. The sixth byte of data4 is 0x04 where prop has 0x01, so the two helpers can never yield
// equal identifiers, even from the same first number.
constexpr Auid typ(std::uint32_t d1) {
  return make_auid(d1, 0, 0, {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x04, 0x01, 0x01});
}

// Adds the full property identifier and the type identifier to rows of kProperties, matched by
// class and property id. It covers every property that Component, OperationGroup,
// EssenceDescriptor and Mob declare themselves, and no other class, so a new property on one of
// these four needs a row here as well. Do not match by position: UsageCode and Attributes of Mob
// stand in the opposite order there. The last column is not the optional flag: it is true for
// MobID alone, and false for Name, which is optional. Type identifiers are written out, so a
// change to the type constants used in kTypes does not reach them.
constexpr IdentifiedProperty kIdentified[] = {
    {kComponent, p::kComponentDataDef, prop(0x04070100, 0x0000, 0x0000, 0x02), typ(0x05010300), false},
    {kComponent, p::kComponentLength, prop(0x07020201, 0x0103, 0x0000, 0x02), typ(0x01012002), false},
    {kComponent, p::kComponentKlvData, prop(0x03010210, 0x0400, 0x0000, 0x02), typ(0x05060900), false},
    {kComponent, p::kComponentUserComments, prop(0x03020102, 0x1600, 0x0000, 0x07), typ(0x05060800), false},
    {kComponent, p::kComponentAttributes, prop(0x03010210, 0x0800, 0x0000, 0x07), typ(0x05060800), false},
    {kOperationGroup, p::kOperationGroupOperation, prop(0x05300506, 0x0000, 0x0000, 0x02), typ(0x05010700),
     false},
    {kOperationGroup, p::kOperationGroupInputs, prop(0x06010104, 0x0602, 0x0000, 0x02), typ(0x05060600),
     false},
    {kOperationGroup, p::kOperationGroupParameters, prop(0x06010104, 0x060A, 0x0000, 0x02), typ(0x05060A00),
     false},
    {kOperationGroup, p::kOperationGroupBypassOverride, prop(0x0530050C, 0x0000, 0x0000, 0x02),
     typ(0x01010300), false},
    {kOperationGroup, p::kOperationGroupRendering, prop(0x06010104, 0x0206, 0x0000, 0x02), typ(0x05020800),
     false},
    {kEssenceDescriptor, p::kDescriptorLocators, prop(0x06010104, 0x0603, 0x0000, 0x02), typ(0x05060400),
     false},
    {kMob, p::kMobId, prop(0x01011510, 0x0000, 0x0000, 0x01), typ(0x01030200), true},
    {kMob, p::kMobName, prop(0x01030302, 0x0100, 0x0000, 0x01), typ(0x01100200), false},
    {kMob, p::kMobSlots, prop(0x06010104, 0x0605, 0x0000, 0x02), typ(0x05060500), false},
    {kMob, p::kMobLastModified, prop(0x07020110, 0x0205, 0x0000, 0x02), typ(0x03010700), false},
    {kMob, p::kMobCreationTime, prop(0x07020110, 0x0103, 0x0000, 0x02), typ(0x03010700), false},
    {kMob, p::kMobUserComments, prop(0x03020102, 0x0C00, 0x0000, 0x02), typ(0x05060800), false},
    {kMob, p::kMobKlvData, prop(0x03010210, 0x0300, 0x0000, 0x02), typ(0x05060900), false},
    {kMob, p::kMobAttributes, prop(0x03010210, 0x0700, 0x0000, 0x07), typ(0x05060800), false},
    {kMob, p::kMobUsageCode, prop(0x05010108, 0x0000, 0x0000, 0x07), typ(0x02020104), false},
};

}  // namespace

// A lookup here can come back empty for a perfectly valid property, such as a slot's SlotID, since
// few classes are covered; callers have to allow for that.
std::span<const IdentifiedProperty> identified_properties() {
  return kIdentified;
}

// The span views a constant array with static storage, so it and pointers to its rows stay valid
// for the whole run and nobody frees them.
std::span<const ClassEntry> classes() {
  return kClasses;
}
// Rows come in table order, grouped by declaring class, without inherited ones. Gathering all
// properties of an object means going through this span for its class and again for each ancestor
// found through classes().
std::span<const PropertyEntry> properties() {
  return kProperties;
}
// The length comes from the array itself, here as in the other accessors, so a row added to a
// table reaches callers without a count to update.
std::span<const TypeEntry> types() {
  return kTypes;
}

}  // namespace rovuvirod::platform::aaf::baseline
