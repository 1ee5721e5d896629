"""Writes an AAF file with an independent writer: a composition whose
sequence holds a filler, source clips, a transition, an operation group with
a constant and a varying parameter, a selector, an essence group, a
pulldown and a segment kind the dump does not name; a master mob and a source mob with a
picture descriptor and a locator."""
import sys

import aaf2
from aaf2.rational import AAFRational

with aaf2.open(sys.argv[1], "w") as f:
    source = f.create.SourceMob("oracle source")
    d = f.create.CDCIDescriptor()
    for key, value in (("ComponentWidth", 8), ("HorizontalSubsampling", 2), ("StoredHeight", 576),
                       ("StoredWidth", 720), ("FrameLayout", "FullFrame"), ("VideoLineMap", [0, 0]),
                       ("ImageAspectRatio", "4/3"), ("SampleRate", "25"), ("Length", 100)):
        d[key].value = value
    loc = f.create.NetworkLocator()
    loc["URLString"].value = "file:///oracle.mov"
    d["Locator"].append(loc)
    source.descriptor = d
    source.create_timeline_slot(edit_rate="25").segment = f.create.SourceClip(media_kind="picture", length=100)
    f.content.mobs.append(source)

    master = f.create.MasterMob("oracle master")
    slot = master.create_timeline_slot(edit_rate="25")
    slot.segment = source.create_source_clip(1, length=100)
    f.content.mobs.append(master)

    comp = f.create.CompositionMob("oracle composition")
    comp.comments["note"] = "hello"
    seq = f.create.Sequence(media_kind="picture")
    seq.components.append(f.create.Filler("picture", 10))
    seq.components.append(master.create_source_clip(1, start=5, length=20))
    op = f.create.OperationDef("9d2ea890-0968-11d3-8a38-0050040ef7d2", "Motion Control", "")
    op.media_kind = "picture"
    op["NumberInputs"].value = 1
    f.dictionary.register_def(op)
    ratio = f.create.ParameterDef("72559a80-24d7-11d3-8a50-0050040ef7d2", "SpeedRatio", "",
                                  f.dictionary.lookup_typedef("Rational"))
    f.dictionary.register_def(ratio)
    level = f.create.ParameterDef("e4962321-2267-11d3-8a4c-0050040ef7d2", "Amplitude", "",
                                  f.dictionary.lookup_typedef("Rational"))
    f.dictionary.register_def(level)
    interp = f.create.InterpolationDef("5b6c85a4-0ede-11d3-80a9-006008143e6f", "LinearInterp", "")
    f.dictionary.register_def(interp)

    transition = f.create.Transition("picture", 6)
    transition["CutPoint"].value = 3
    transition["OperationGroup"].value = f.create.OperationGroup(op, length=6)
    seq.components.append(transition)
    seq.components.append(master.create_source_clip(1, start=30, length=20))

    group = f.create.OperationGroup(op, length=20)
    group.segments.append(master.create_source_clip(1, start=50, length=20))
    group.parameters.append(f.create.ConstantValue(ratio, AAFRational("1/2")))
    varying = f.create.VaryingValue()
    varying["Definition"].value = level.auid
    varying["Interpolation"].value = interp
    for t, v in (("0", "1"), ("1", "1/4")):
        cp = f.create.ControlPoint()
        cp["Time"].value = AAFRational(t)
        cp["Value"].value = AAFRational(v)
        cp["EditHint"].value = "Proportional"
        varying["PointList"].append(cp)
    group.parameters.append(varying)
    seq.components.append(group)

    selector = f.create.Selector()
    selector.media_kind = "picture"
    selector["Length"].value = 4
    selector["Selected"].value = f.create.Filler("picture", 4)
    seq.components.append(selector)

    choices = f.create.EssenceGroup()
    choices.media_kind = "picture"
    choices["Length"].value = 4
    choices["Choices"].append(master.create_source_clip(1, start=0, length=4))
    seq.components.append(choices)

    pulldown = f.create.Pulldown()
    pulldown.media_kind = "picture"
    pulldown["Length"].value = 2
    pulldown["InputSegment"].value = f.create.Filler("picture", 2)
    pulldown["PulldownKind"].value = "TwoThreePD"
    pulldown["PulldownDirection"].value = "TapeToFilmSpeed"
    pulldown["PhaseFrame"].value = 1
    seq.components.append(pulldown)

    marker = f.create.CommentMarker()
    marker.media_kind = "picture"
    marker["Length"].value = 1
    marker["Position"].value = 0
    seq.components.append(marker)

    comp.create_timeline_slot(edit_rate="25").segment = seq
    f.content.mobs.append(comp)
