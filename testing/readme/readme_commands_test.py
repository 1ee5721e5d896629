"""Runs the commands README.md shows, as a reader copies them, so that the
README breaks this test when it drifts from the programs. Every indented
block of the README is taken: a block that begins with "{" is a JSON
document and must parse (the first of a section is that section's
job.json); every other line is a command, run with bash in a fresh folder
per section that holds the files the README's examples name, with the
built programs on PATH, and must exit 0. Then the same for the job and the
command that `rovuvirod-scene --help` shows. What the blob service and the
AAF tool answer is checked as the README says: the file's BLAKE3 hash (by
b3sum) and size, and the mobs of the written file.

Arguments: the source tree, then the folders of the programs to put on
PATH (rovuvirod-scene's first)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

TOP, PROGRAMS = Path(sys.argv[1]), [Path(p) for p in sys.argv[2:]]
sys.path.insert(0, str(TOP / "scene" / "tests"))
from scene_fixtures import png, write_gltf  # noqa: E402

# The command CI runs; this test is one of the tests it runs.
NOT_RUN_HERE = {"scripts/test"}


def sections(text):
    """(heading, blocks) for each heading, a block being its lines."""
    found = [("", [])]
    block = None
    previous_blank = True
    for line in text.splitlines():
        if line.startswith("    ") and (block is not None or previous_blank):
            if block is None:
                block = []
                found[-1][1].append(block)
            block.append(line[4:])
        else:
            block = None
            if line.startswith("#"):
                found.append((line.lstrip("# "), []))
        previous_blank = not line.strip()
    return found


def folder_for(root, name, job):
    """A fresh folder with the files the examples name: the section's job,
    a glTF chair with its buffer and texture, a text file."""
    folder = root / re.sub(r"\W+", "-", name).strip("-")
    (folder / "maps").mkdir(parents=True)
    _, blob = write_gltf(folder, "maps/wood.png", buffer_uri="chair.bin", name="chair.gltf")
    (folder / "chair.bin").write_bytes(blob)
    (folder / "maps" / "wood.png").write_bytes(png(4, 4))
    (folder / "notes.txt").write_text("notes\n")
    if job is not None:
        (folder / "job.json").write_text(json.dumps(job))
    return folder


def run(command, cwd, env):
    done = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300)
    print(f"$ {command}\n{done.stdout}{done.stderr}")
    return done


def check(command, done):
    assert done.returncode == 0, f"{command}: exit {done.returncode}"
    for line in done.stdout.splitlines():
        if line.startswith('{"version":1,"outcome"'):  # a converter's report
            assert json.loads(line)["outcome"] == "ok", line


def answers(done):
    """The JSON lines a command printed."""
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


def check_blobs_answer(ran):
    """serve.add answered with the file's BLAKE3 hash and size."""
    (command, done, folder), = [r for r in ran if "rovuvirod-test-controller rovuvirod-blobs" in r[0]]
    results = [a["result"] for a in answers(done) if a.get("id") == "c-1" and "result" in a]
    assert len(results) == 1, f"{command}: no answer to serve.add: {done.stdout}"
    b3sum = shutil.which("b3sum")
    if b3sum is None:
        return "b3sum"
    digest = subprocess.run([b3sum, "--no-names", str(folder / "notes.txt")], stdout=subprocess.PIPE,
                            text=True, check=True).stdout.strip()
    assert results[0]["hash"] == digest, (results[0], digest)
    assert results[0]["size"] == (folder / "notes.txt").stat().st_size, results[0]
    return None


def check_aaf_answers(ran, job):
    """The export names a master mob for each pool entry, and reading the file
    back shows those mobs and the composition the job describes."""
    export = [r for r in ran if r[0].startswith("rovuvirod-aaf --output")]
    read = [r for r in ran if r[0].startswith("rovuvirod-aaf --read")]
    assert len(export) == 1 and len(read) == 1, [r[0] for r in ran]
    made, = answers(export[0][1])
    assert sorted(s["poolId"] for s in made["sources"]) == sorted(e["id"] for e in job["pool"]), made
    dump, = answers(read[0][1])
    assert dump["version"] == 1, dump
    mobs = {m["id"]: m for m in dump["mobs"]}
    for source in made["sources"]:
        assert mobs[source["masterId"]]["kind"] == "master", (source, mobs.get(source["masterId"]))
        for file_source in source["fileSourceIds"]:
            assert file_source in mobs, (file_source, sorted(mobs))
    names = {m["name"] for m in dump["mobs"]}
    assert {e["name"] for e in job["pool"]} <= names, names
    compositions = [m for m in dump["mobs"] if m["kind"] == "composition"]
    assert [m["name"] for m in compositions] == [job["sequenceName"]], compositions
    # Its timecode, then a slot per picture track and one per channel of a sound track.
    slots = compositions[0]["slots"]
    tracks = [t["name"] for t in job["tracks"]
              for _ in range(t.get("audioChannels", 1) if t["kind"] == "audio" else 1)]
    assert [s["name"] for s in slots] == ["Timecode", *tracks], [s["name"] for s in slots]
    # The picture track's clip takes its frames from the master mob of its pool entry.
    picture = next(t for t in job["tracks"] if t["kind"] == "video")["clips"][0]
    master = next(s["masterId"] for s in made["sources"] if s["poolId"] == picture["sourceId"])
    clip = slots[1]["segment"]["components"][0]
    assert (clip["type"], clip["sourceId"], clip["length"], clip["startTime"]) == (
        "sourceClip", master, picture["durationFrames"], picture["sourceStartFrames"]), clip


def main():
    env = dict(os.environ, PATH=os.pathsep.join([*map(str, PROGRAMS), os.environ["PATH"]]),
               ROVUVIROD_SCENE_EXE=str(PROGRAMS[0] / "rovuvirod-scene"))
    ran = []
    by_section, jobs = {}, {}
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        env["ROVUVIROD_OUT"] = str(root / "out")
        for name, blocks in sections((TOP / "README.md").read_text()):
            documents = [json.loads("\n".join(b)) for b in blocks if b[0].lstrip().startswith("{")]
            commands = [re.sub(r"\s+# .*$", "", line).strip() for b in blocks
                        if not b[0].lstrip().startswith("{") for line in b]
            commands = [c for c in commands if c]
            if not commands:
                continue
            folder = folder_for(root, name, documents[0] if documents else None)
            for command in commands:
                if command in NOT_RUN_HERE:
                    print(f"$ {command}\n(not run here: it is what runs this test)")
                    continue
                # The checkout's own scripts run from the checkout.
                done = run(command, TOP if command.startswith("scripts/") else folder, env)
                check(command, done)
                ran.append(command)
                by_section.setdefault(name, []).append((command, done, folder))
            if documents:
                jobs[name] = documents[0]

        missing = check_blobs_answer(by_section["rovuvirod-blobs"])
        check_aaf_answers(by_section["rovuvirod-aaf"], jobs["rovuvirod-aaf"])

        # What `rovuvirod-scene --help` shows: its job, and the command that runs it.
        shown = run("rovuvirod-scene --help", root, env)
        check("rovuvirod-scene --help", shown)
        job = re.search(r"with job\.json:\n\n((?:  .*\n)+)", shown.stdout)
        command = re.search(r"^  (rovuvirod-scene 3<.*)$", shown.stdout, re.MULTILINE)
        assert job and command, "rovuvirod-scene --help shows a job and how to start it by hand"
        folder = folder_for(root, "scene-help", json.loads(job.group(1)))
        check(command.group(1), run(command.group(1), folder, env))
        assert (folder / "chair.glb").read_bytes()[:4] == b"glTF"

    # Each program has its commands in the README.
    for program in ("scripts/convert", "rovuvirod-scene", "rovuvirod-aaf", "rovuvirod-blobs",
                    "rovuvirod-desktop"):
        assert any(program in c for c in ran), f"the README shows no command for {program}"
    if missing:
        print(f"oracle missing: {missing}; the blob hash was not compared")
        sys.exit(1 if os.environ.get("CI") == "true" else 77)


if __name__ == "__main__":
    main()
