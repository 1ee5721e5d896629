"""Writes, with the independent AAF library, the structure rovuvirod-aaf
writes for the same export job: per pool entry an import mob, a picture and a
sound file source mob and a master mob; a composition with a timecode slot
and one slot per track holding fillers and source clips. Usage: job.json out.aaf"""
import json
import sys

import aaf2

job = json.load(open(sys.argv[1]))
with aaf2.open(sys.argv[2], "w") as f:
    masters = {}
    for entry in job["pool"]:
        video = entry["streams"]["video"]
        rate = "%d/%d" % (video["rate"]["num"], video["rate"]["den"])
        frames = video["sampleCount"]

        def identity(mob):
            mob.name = entry["name"]
            mob.comments["Original URL"] = entry["originalUrl"]
            mob.comments["File ID"] = entry["originalId"]
            f.content.mobs.append(mob)
            return mob

        def locator(d):
            loc = f.create.NetworkLocator()
            loc["URLString"].value = entry["activeUrl"]
            d["Locator"].append(loc)

        imported = identity(f.create.SourceMob())
        d = f.create.ImportDescriptor()
        locator(d)
        imported.descriptor = d
        tc = f.create.Timecode(int(video["rate"]["num"] / video["rate"]["den"] + 0.5), False)
        tc.start = entry["timecodeFrames"]
        tc.length = 4320000
        imported.create_timeline_slot(edit_rate=rate).segment = tc
        for kind in ("picture", "sound", "sound"):
            seq = f.create.Sequence(media_kind=kind)
            seq.components.append(f.create.SourceClip(media_kind=kind, length=4320000))
            imported.create_timeline_slot(edit_rate=rate).segment = seq

        files = []
        for kind in ("picture", "sound"):
            fm = identity(f.create.SourceMob())
            if kind == "picture":
                d = f.create.CDCIDescriptor()
                for key, value in (("ComponentWidth", 10), ("HorizontalSubsampling", 2), ("StoredHeight", 1080),
                                   ("StoredWidth", 1920), ("FrameLayout", "FullFrame"), ("VideoLineMap", [0, 0]),
                                   ("ImageAspectRatio", "1920/1080"), ("SampleRate", rate), ("Length", frames)):
                    d[key].value = value
            else:
                d = f.create.PCMDescriptor()
                for key, value in (("Channels", 2), ("QuantizationBits", 24), ("AudioSamplingRate", "48000"),
                                   ("BlockAlign", 6), ("AverageBPS", 288000), ("SampleRate", "48000"),
                                   ("Length", frames * 1920)):
                    d[key].value = value
            locator(d)
            fm.descriptor = d
            seq = f.create.Sequence(media_kind=kind)
            seq.components.append(imported.create_source_clip(2, length=frames))
            fm.create_timeline_slot(edit_rate=rate).segment = seq
            files.append(fm)

        master = identity(f.create.MasterMob())
        for slot, fm in ((1, files[0]), (2, files[1]), (3, files[1])):
            seq = f.create.Sequence(media_kind="picture" if slot == 1 else "sound")
            seq.components.append(fm.create_source_clip(1, length=frames))
            master.create_timeline_slot(edit_rate=rate).segment = seq
        masters[entry["id"]] = master

    comp = f.create.CompositionMob(job["sequenceName"])
    f.content.mobs.append(comp)
    rate = "%d/%d" % (job["rate"]["num"], job["rate"]["den"])
    tc = f.create.Timecode(job["fpsInt"], False)
    tc.start = job["recordStartFrames"]
    comp.create_timeline_slot(edit_rate=rate).segment = tc
    for track in job["tracks"]:
        kind = "sound" if track["kind"] == "audio" else "picture"
        seq = f.create.Sequence(media_kind=kind)
        cursor = 0
        for clip in track["clips"]:
            gap = clip["recordStartFrames"] - cursor
            if gap > 0:
                seq.components.append(f.create.Filler(kind, gap))
            master = masters[clip["sourceId"]]
            seq.components.append(master.create_source_clip(2 if kind == "sound" else 1,
                                                            start=clip["sourceStartFrames"],
                                                            length=clip["durationFrames"]))
            cursor = clip["recordStartFrames"] + clip["durationFrames"]
        slot = comp.create_timeline_slot(edit_rate=rate)
        slot.segment = seq
        slot.name = track["name"]
