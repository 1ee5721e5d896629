"""Prints, as JSON, what an independent AAF reader sees in a file: mobs,
slots, segments, parameters and tagged values, in the forms rovuvirod-aaf's
dump uses, plus the properties that dump does not show."""
import json
import sys

import aaf2

KINDS = {"CompositionMob": "composition", "MasterMob": "master", "SourceMob": "source"}
SEGMENTS = {"Sequence": "sequence", "SourceClip": "sourceClip", "Filler": "filler", "Transition": "transition",
            "OperationGroup": "operationGroup", "Timecode": "timecode", "NestedScope": "nestedScope",
            "ScopeReference": "scopeReference", "Selector": "selector", "EssenceGroup": "essenceGroup",
            "Pulldown": "pulldown", "EdgeCode": "edgecode"}


def mob_id_text(mob_id):
    parts = str(mob_id).split(":")[-1].split(".")
    head = "".join(parts[:4])
    material = "".join(parts[4:])
    d1, d2, d3, d4 = material[0:8], material[8:12], material[12:16], material[16:]
    le = lambda h: "".join(reversed([h[i:i + 2] for i in range(0, len(h), 2)]))
    text = head + le(d1) + le(d2) + le(d3) + d4
    return None if set(text) == {"0"} else text


def rational(v):
    return {"num": v.numerator, "den": v.denominator}


def plain(v):
    if isinstance(v, (int, str, bool)) or v is None:
        return v
    if hasattr(v, "numerator"):
        return rational(v)
    if isinstance(v, float):
        return v
    return str(v)


def tagged(values):
    return [[t.name, plain(t.value)] for t in values]


def prop(obj, key, default=None):
    return obj[key].value if key in obj.keys() else default


def segment(s):
    name = type(s).__name__
    out = {"type": SEGMENTS.get(name, "other"), "length": prop(s, "Length")}
    attrs = prop(s, "ComponentAttributeList")
    out["attributes"] = tagged(attrs) if attrs else []
    if name == "Sequence":
        out["components"] = [segment(c) for c in s["Components"].value]
    elif name == "SourceClip":
        out["sourceId"] = mob_id_text(s["SourceID"].value)
        out["sourceSlotId"] = s["SourceMobSlotID"].value
        out["startTime"] = prop(s, "StartTime", 0)
        out["channelIds"] = list(prop(s, "ChannelIDs", []) or [])
        out["monoSourceSlotIds"] = list(prop(s, "MonoSourceSlotIDs", []) or [])
    elif name == "OperationGroup":
        op = s["Operation"].value
        out["operationName"] = op.name
        out["operationParameters"] = [p.name for p in op["ParametersDefined"].value]
        out["inputs"] = [segment(c) for c in prop(s, "InputSegments", [])]
        params = []
        for p in prop(s, "Parameters", []):
            entry = {"name": p.parameterdef.name}
            if type(p).__name__ == "ConstantValue":
                entry["value"] = plain(p.value)
            else:
                entry["interpolation"] = p["Interpolation"].value.name
                entry["points"] = [[plain(cp.time), plain(cp.value), str(cp["EditHint"].value)]
                                   for cp in p["PointList"].value]
            params.append(entry)
        out["parameters"] = params
        offset = prop(s, "OpGroupMotionCtlOffsetMapAdjust")
        out["offset"] = plain(offset) if offset is not None else None
    elif name == "Timecode":
        out.update(start=s["Start"].value, fps=s["FPS"].value, drop=bool(s["Drop"].value))
    return out


def descriptor(d):
    out = {"class": type(d).__name__, "locators": [l["URLString"].value for l in prop(d, "Locator", [])]}
    for key in ("Length", "SampleRate", "Compression", "StoredHeight", "StoredWidth", "ComponentWidth",
                "HorizontalSubsampling", "VerticalSubsampling", "Channels", "QuantizationBits", "BlockAlign",
                "AverageBPS", "AudioSamplingRate", "MediaContainerGUID", "ContainerHandlerGUID"):
        if key in d.keys():
            out[key] = plain(d[key].value)
    if "ContainerFormat" in d.keys():
        out["ContainerFormat"] = d["ContainerFormat"].value.name
    return out


def main():
    mobs = []
    with aaf2.open(sys.argv[1], "r") as f:
        for m in f.content.mobs:
            entry = {
                "id": mob_id_text(m.mob_id),
                "kind": KINDS.get(type(m).__name__, "other"),
                "name": m.name or "",
                "comments": tagged(prop(m, "UserComments", [])),
                "mobAttributes": tagged(prop(m, "MobAttributeList", [])),
                "usage": str(prop(m, "UsageCode")) if "UsageCode" in m.keys() else None,
                "slots": [],
            }
            if entry["kind"] == "source":
                entry["descriptor"] = descriptor(m.descriptor)
            for s in m.slots:
                entry["slots"].append({
                    "slotId": s.slot_id,
                    "name": s.name or "",
                    "editRate": rational(s.edit_rate),
                    "physical": prop(s, "PhysicalTrackNumber"),
                    "segment": segment(s.segment),
                })
            mobs.append(entry)
    json.dump({"mobs": mobs}, sys.stdout, sort_keys=True)


main()
