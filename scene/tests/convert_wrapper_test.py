"""Whole-program tests of scripts/convert, the command a person uses, on
folders made from nothing as a new user would have them: outputs never
half written, named by the scene's path and kept with their own report
when a rerun fails; a scene's own files taken only from where its
references point (never a same-named file of a sibling folder); missing
material libraries and layers said; a USD folder's layers not converted as
scenes; instanced triangles counted as drawn; progress, and a fresh
clone's set-up and first build, on standard error.
The converter is the built one (ROVUVIROD_SCENE_EXE)."""
import errno
import importlib.machinery
import importlib.util
import io
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from scene_fixtures import png, usd_triangle, write_gltf, write_obj

TOP = Path(sys.argv[1])
CONVERT = TOP / "scripts" / "convert"
SAMPLE = TOP / "scene" / "samples" / "cube.stl"
# props.usdc: the binary form of
#   def Xform "Props" { def "Crate" (references = @./asset.usda@) { translate (2, 0, 0) } }
PROPS_USDC = TOP / "scene" / "tests" / "data" / "usd" / "props.usdc"
CHECKER = TOP / "scene" / "tests" / "data" / "gltf" / "checker.png"


def run(*args, cwd, exe=None, stderr=subprocess.PIPE):
    env = dict(os.environ, ROVUVIROD_SCENE_EXE=str(exe)) if exe else None
    done = subprocess.run([str(CONVERT), *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=stderr, text=True, env=env)
    print(f"$ convert {' '.join(map(str, args))}\n{done.stdout}{done.stderr or ''}".encode(
        "utf-8", "backslashreplace").decode())
    return done


def sidecar(out_glb, suffix):
    return out_glb.with_name(out_glb.name.removesuffix(".glb") + suffix)


def job_of(out_glb, suffix=".job.json"):
    return json.loads(sidecar(out_glb, suffix).read_text())


def report_of(out_glb, suffix=".report.json"):
    return json.loads(sidecar(out_glb, suffix).read_text())


def handed_over(job):
    return {(d["reference"], d["role"]) for d in job["dependencies"]}


def outputs(out):
    return sorted(str(p.relative_to(out)) for p in out.rglob("*.glb"))


def leftovers(folder):
    return [p.name for p in folder.rglob("*.part")]


def test_failed_rerun_keeps_the_glb_with_its_own_report(work):
    out = work / "out"
    first = run(SAMPLE, "-o", out / "cube.glb", cwd=work)
    assert first.returncode == 0, first.returncode
    kept = {s: sidecar(out / "cube.glb", s).read_bytes() for s in (".glb", ".report.json", ".log", ".job.json")}
    broken = work / "broken"
    broken.mkdir()
    (broken / "cube.stl").write_bytes(b"solid x\nfacet normal 0 0 1\n")  # no triangle
    second = run(broken / "cube.stl", "-o", out / "cube.glb", cwd=work)
    assert second.returncode == 1, second.returncode
    assert "failed" in second.stdout and "cube.failed.log" in second.stdout, second.stdout
    assert {s: sidecar(out / "cube.glb", s).read_bytes() for s in kept} == kept
    assert report_of(out / "cube.glb", ".failed.report.json")["outcome"] == "corrupt"
    assert "progress read" in sidecar(out / "cube.glb", ".failed.log").read_text()
    # The next success replaces the pair and takes the failure's files away.
    third = run(SAMPLE, "-o", out / "cube.glb", "--triangles", "6", cwd=work)
    assert third.returncode == 3, third.returncode
    assert sorted(p.name for p in out.iterdir()) == ["cube.glb", "cube.job.json", "cube.log", "cube.report.json"]
    assert report_of(out / "cube.glb")["outcome"] == "partial"
    fresh = run(broken / "cube.stl", "--out-dir", work / "fresh", cwd=work)
    assert fresh.returncode == 1
    assert outputs(work / "fresh") == [] and leftovers(work) == [], leftovers(work)


def test_outputs_are_named_by_the_scenes_path(work):
    shots = work / "shots"
    (shots / "a").mkdir(parents=True)
    (shots / "b").mkdir()
    stl = SAMPLE.read_bytes()
    (shots / "a" / "cube.stl").write_bytes(stl)
    (shots / "b" / "cube.stl").write_bytes(stl)
    (shots / "a" / "cube.ply").write_text(
        "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
        "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
        "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")
    assert run(SAMPLE, "-o", shots / "x.glb", cwd=work).returncode == 0  # a GLB source
    out = work / "out"
    done = run(shots, "--out-dir", out, cwd=work)
    assert done.returncode == 0, done.returncode
    assert outputs(out) == ["shots/a/cube-ply.glb", "shots/a/cube-stl.glb", "shots/b/cube.glb",
                            "shots/x.glb"], outputs(out)
    assert report_of(out / "shots/a/cube-ply.glb")["counts"]["before"]["triangles"] == 1
    assert report_of(out / "shots/b/cube.glb")["counts"]["before"]["triangles"] == 12
    # Named one by one, in either order, the same scenes get the same names.
    for order in ([shots / "a/cube.stl", shots / "a/cube.ply"], [shots / "a/cube.ply", shots / "a/cube.stl"]):
        again = run(*order, "--out-dir", work / "files", cwd=work)
        assert again.returncode == 0, again.returncode
        assert outputs(work / "files") == ["cube-ply.glb", "cube-stl.glb"], outputs(work / "files")
    # Two scenes that would write one file: refused before anything converts.
    (work / "c").mkdir()
    (work / "c" / "cube.stl").write_bytes(stl)
    clash = run(shots / "b/cube.stl", work / "c/cube.stl", "--out-dir", work / "clash", cwd=work)
    assert clash.returncode == 2, clash.returncode
    assert "would both write" in clash.stderr and not (work / "clash").exists(), clash.stderr


def test_gltf_hands_over_its_buffer_and_texture(work):
    scene = work / "scene"
    (scene / "maps").mkdir(parents=True)
    (scene / "maps" / "red.png").write_bytes(png(4, 4))
    path, blob = write_gltf(scene, "maps/red.png")
    (scene / "quad.bin").write_bytes(blob)
    out = work / "out"
    done = run(path, "--out-dir", out, "--print-job", cwd=work)
    glb = out / "quad.glb"
    assert handed_over(job_of(glb)) == {("quad.bin", "buffer"), ("maps/red.png", "texture")}
    assert '"reference": "quad.bin"' in done.stdout
    assert done.returncode == 0, done.returncode
    report = report_of(glb)
    assert report["counts"]["after"]["textures"] == 1, report["counts"]
    assert report["textures"]["missing"] == []


def test_obj_without_its_material_library_is_partial(work):
    scene = work / "scene"
    scene.mkdir()
    path = write_obj(scene)
    out = work / "out"
    done = run(path, "--out-dir", out, cwd=work)
    glb = out / "quad.glb"
    assert handed_over(job_of(glb)) == {("quad.mtl", "material_library"), ("textures/wood.png", "texture")}
    assert done.returncode == 0, done.returncode
    assert report_of(glb)["counts"]["after"]["textures"] == 1
    (scene / "quad.mtl").unlink()
    lost = run(path, "--out-dir", out, cwd=work)
    assert lost.returncode == 3, lost.returncode
    assert "missing material library: quad.mtl" in lost.stdout, lost.stdout
    report = report_of(glb)
    assert report["outcome"] == "partial" and report["counts"]["after"]["textures"] == 0, report
    assert {"feature": "missing_dependency", "count": 1} in report["unsupported"], report["unsupported"]


def test_files_outside_the_named_folder_stay_out(work):
    scene = work / "inner"
    scene.mkdir()
    path, blob = write_gltf(scene, "../red.png", buffer_uri="../quad.bin")
    (work / "quad.bin").write_bytes(blob)
    (work / "red.png").write_bytes(png(4, 4))
    out = work / "out"
    done = run(path, "--out-dir", out, cwd=work)
    assert job_of(out / "quad.glb", ".failed.job.json")["dependencies"] == []
    assert done.returncode == 1, done.returncode
    assert "dependency_required" in done.stdout
    assert not (out / "quad.glb").exists()


def shot(folder):
    """A glTF and a USD scene with a texture, a sublayer and a referenced asset."""
    (folder / "maps").mkdir(parents=True)
    (folder / "maps" / "red.png").write_bytes(png(4, 4))
    _, blob = write_gltf(folder, "maps/red.png")
    (folder / "quad.bin").write_bytes(blob)
    shutil.copyfile(CHECKER, folder / "checker.png")
    (folder / "shot.usda").write_text(usd_triangle("checker.png", "subLayers = [@./overrides.usda@]")
                                      + 'def "Asset" (references = @./asset.usda@) {}\n')
    (folder / "overrides.usda").write_text('#usda 1.0\nover "Tri"\n{\n}\n')
    (folder / "asset.usda").write_text(usd_triangle(header='defaultPrim = "Tri"', z=2))


def test_sibling_folders_lend_no_files(work):
    shots = work / "shots"
    shot(shots / "shotA")
    shot(shots / "shotB")
    for name in ("maps/red.png", "checker.png", "asset.usda"):
        (shots / "shotA" / name).unlink()
    out = work / "out"
    done = run(shots, "--out-dir", out, cwd=work)
    assert done.returncode == 3, done.returncode
    assert outputs(out) == ["shots/shotA/quad.glb", "shots/shotA/shot.glb",
                            "shots/shotB/quad.glb", "shots/shotB/shot.glb"], outputs(out)
    # shotB's scenes are whole; its texture goes by the name the USD reader asks for.
    assert handed_over(job_of(out / "shots/shotB/shot.glb")) == {
        ("./overrides.usda", "layer"), ("./asset.usda", "layer"), ("./checker.png", "texture")}
    for name in ("quad", "shot"):
        report = report_of(out / f"shots/shotB/{name}.glb")
        assert report["outcome"] == "ok" and report["counts"]["after"]["textures"] == 1, report
    # shotA's missing files are said missing, not taken from shotB.
    assert handed_over(job_of(out / "shots/shotA/quad.glb")) == {("quad.bin", "buffer")}
    assert handed_over(job_of(out / "shots/shotA/shot.glb")) == {("./overrides.usda", "layer")}
    assert "missing texture: maps/red.png" in done.stdout
    assert "missing layer: ./asset.usda" in done.stdout and "missing texture: checker.png" in done.stdout
    assert report_of(out / "shots/shotA/shot.glb")["counts"]["after"]["triangles"] == 1


def test_a_usd_folder_converts_its_scenes_not_their_layers(work):
    stage = work / "stage"
    stage.mkdir()
    (stage / "shot.usda").write_text(usd_triangle(header="subLayers = [@./overrides.usda@, @./props.usdc@]"))
    (stage / "overrides.usda").write_text('#usda 1.0\nover "Tri"\n{\n}\n')
    shutil.copyfile(PROPS_USDC, stage / "props.usdc")  # its reference is found in the binary layer
    (stage / "asset.usda").write_text(usd_triangle(header='defaultPrim = "Tri"'))
    out = work / "out"
    done = run(stage, "--out-dir", out, cwd=work)
    assert done.returncode == 0, done.returncode
    assert outputs(out) == ["stage/shot.glb"], outputs(out)
    assert handed_over(job_of(out / "stage/shot.glb")) == {
        ("./overrides.usda", "layer"), ("./props.usdc", "layer"), ("./asset.usda", "layer")}
    assert report_of(out / "stage/shot.glb")["counts"]["after"]["triangles"] == 2
    # Named on its own, a layer still converts as a scene.
    alone = run(stage / "overrides.usda", "--out-dir", out, cwd=work)
    assert alone.returncode == 1 and "no_renderable_geometry" in alone.stdout, alone.stdout


TREE = """def Mesh "Tree"
{
    uniform token subdivisionScheme = "none"
    int[] faceVertexCounts = [3, 3]
    int[] faceVertexIndices = [0, 1, 2, 0, 2, 3]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
}
"""


def test_layers_named_through_expressions_are_not_scenes(work):
    """The root's expression variables choose its sublayer and its asset;
    the sublayer chooses one of its own with the same variables. Layers
    and their readers that sort before the root are no scenes either."""
    stage = work / "stage"
    stage.mkdir()
    (stage / "shot.usda").write_text(usd_triangle(
        header='expressionVariables = {\n        string WHICH = "a"\n    }\n'
               '    subLayers = [@`"./layers_${WHICH}.usda"`@]')
        + 'def "Asset" (references = @`"./asset_${WHICH}.usda"`@) {}\n')
    (stage / "layers_a.usda").write_text('#usda 1.0\n(\n    subLayers = [@`"./more_${WHICH}.usda"`@]\n)\n'
                                         'over "Tri"\n{\n}\n')
    (stage / "more_a.usda").write_text('#usda 1.0\nover "Tri"\n{\n}\n')
    (stage / "asset_a.usda").write_text(usd_triangle(header='defaultPrim = "Tri"', z=2))
    out = work / "out"
    done = run(stage, "--out-dir", out, cwd=work)
    assert done.returncode == 0, done.returncode
    assert outputs(out) == ["stage/shot.glb"], outputs(out)
    assert not list(out.rglob("*.failed.*")) and not leftovers(out), list(out.rglob("*"))
    assert handed_over(job_of(out / "stage/shot.glb")) == {
        ("./layers_a.usda", "layer"), ("./more_a.usda", "layer"), ("./asset_a.usda", "layer")}
    assert report_of(out / "stage/shot.glb")["counts"]["after"]["triangles"] == 2


def test_instanced_triangles_are_counted_as_drawn(work):
    """Three trees placed by a point instancer, and three instances of a
    referenced asset holding a tree."""
    indented = "".join("        " + line + "\n" for line in TREE.splitlines())
    (work / "forest.usda").write_text(f"""#usda 1.0
def PointInstancer "Forest"
{{
    rel prototypes = [</Forest/Protos/Tree>]
    int[] protoIndices = [0, 0, 0]
    point3f[] positions = [(0, 0, 0), (3, 0, 0), (6, 0, 0)]
    def Scope "Protos"
    {{
{indented}    }}
}}
""")
    (work / "assets").mkdir()
    (work / "assets" / "tree.usda").write_text('#usda 1.0\n(\n    defaultPrim = "Asset"\n)\n'
                                               'def Xform "Asset"\n{\n' + indented + '}\n')
    (work / "grove.usda").write_text("#usda 1.0\n" + "".join(
        f'def Xform "T{i}" (instanceable = true\n    references = @./assets/tree.usda@)\n'
        f'{{\n    double3 xformOp:translate = ({3 * i}, 0, 0)\n'
        f'    uniform token[] xformOpOrder = ["xformOp:translate"]\n}}\n' for i in range(3)))
    for scene in ("forest.usda", "grove.usda"):
        for recipe in ("render", "device"):
            # The budget counts each mesh once: 2 triangles fit a budget of 3.
            done = run(work / scene, "--recipe", recipe, "--triangles", "3", "--out-dir", work / recipe,
                       cwd=work)
            assert done.returncode == 0, (scene, done.returncode)
            assert "(2 unique triangles, 6 drawn)" in done.stdout, done.stdout


def test_partial_conversion_is_said(work):
    out = work / "out"
    done = run(SAMPLE, "--triangles", "6", "--out-dir", out, cwd=work)
    assert done.returncode == 3, done.returncode
    assert done.stdout.startswith("partial "), done.stdout
    assert "over the triangle budget" in done.stdout
    assert (out / "cube.glb").exists()
    allowed = run(SAMPLE, "--triangles", "6", "--out-dir", out, "--allow-partial", cwd=work)
    assert allowed.returncode == 0, allowed.returncode
    full = run(SAMPLE, "--out-dir", out, cwd=work)
    assert full.returncode == 0 and full.stdout == f"converted {shown(SAMPLE, work)} -> out/cube.glb (12 triangles)\n"


def shown(path, cwd):
    try:
        return str(path.relative_to(cwd))
    except ValueError:
        return str(path)


def test_a_folder_converts_every_scene_in_it(work):
    scenes = work / "scenes"
    (scenes / "sub").mkdir(parents=True)
    (scenes / "cube.stl").write_bytes(SAMPLE.read_bytes())
    (scenes / "sub" / "cube.stl").write_bytes(SAMPLE.read_bytes())
    (scenes / "notes.txt").write_text("not a scene")
    out = work / "out"
    done = run(scenes, "--out-dir", out, cwd=work)
    assert done.returncode == 0, done.returncode
    assert outputs(out) == ["scenes/cube.glb", "scenes/sub/cube.glb"], outputs(out)
    empty = work / "empty"
    empty.mkdir()
    nothing = run(empty, "--out-dir", out, cwd=work)
    assert nothing.returncode == 1 and "no scene in this folder" in nothing.stdout


# Stands in for the converter to show how the wrapper learns of files the
# scene names out of sight: a texture the report lists as missing, a layer a
# note says was not provided. It checks each file arrives at its slot.
ASKING_CONVERTER = """#!/usr/bin/python3
import json, os, sys
job = json.load(sys.stdin)
with open(os.environ["RUNS"], "a") as log:
    log.write(json.dumps(job["dependencies"]) + "\\n")
given = {}
for d in job["dependencies"]:
    with os.fdopen(os.dup(d["slot"]), "rb") as f:
        given[d["reference"]] = (d["role"], f.read())
texture, layer = WOOD, "./layers/base.usda"
assert given.get(texture, ("texture", b"wood")) == ("texture", b"wood"), given
assert given.get(layer, ("layer", b"#usda 1.0")) == ("layer", b"#usda 1.0"), given
if layer not in given:
    print("note unsupported usd_missing_layer " + layer + " not provided", file=sys.stderr)
missing = [] if texture in given else [{"reference": texture, "blocked": False}]
os.write(4, b"glTF")
print(json.dumps({"outcome": "ok" if not missing and layer in given else "partial",
                  "counts": {"after": {"triangles": 1}}, "excluded": [], "approximated": [],
                  "unsupported": [], "textures": {"relocated": [], "missing": missing}}))
"""
WOOD = "C:\\art\\wood.png"  # as a scene made on another machine names it


def test_files_the_converter_asks_for_are_found_where_they_point(work):
    fake = work / "fake-converter"
    fake.write_text(ASKING_CONVERTER.replace("WOOD", repr(WOOD)))
    fake.chmod(0o755)
    scene = work / "stage"
    (scene / "layers").mkdir(parents=True)
    (scene / "tex").mkdir()
    (scene / "layers" / "base.usda").write_text("#usda 1.0")
    (scene / "shot.usda").write_text("#usda 1.0")
    runs = work / "runs"
    os.environ["RUNS"] = str(runs)
    # A file of that name elsewhere in the folder is not what the path means.
    (scene / "tex" / "wood.png").write_bytes(b"wood")
    partial = run(scene / "shot.usda", "--out-dir", work / "out", cwd=work, exe=fake)
    assert partial.returncode == 3, partial.returncode
    assert f"missing texture: {WOOD}" in partial.stdout
    assert [len(json.loads(line)) for line in runs.read_text().splitlines()] == [0, 1]
    # A path from another machine is looked for under its name beside the scene.
    (scene / "tex" / "wood.png").rename(scene / "wood.png")
    runs.unlink()
    done = run(scene / "shot.usda", "--out-dir", work / "out", cwd=work, exe=fake)
    assert done.returncode == 0, done.returncode
    assert (work / "out" / "shot.glb").read_bytes() == b"glTF"
    rounds = [json.loads(line) for line in runs.read_text().splitlines()]
    assert len(rounds) == 2, rounds
    assert {(d["reference"], d["role"]) for d in rounds[1]} == {(WOOD, "texture"), ("./layers/base.usda", "layer")}


# Stands in for the converter with its progress lines, slow in one phase.
SLOW_CONVERTER = """#!/usr/bin/python3
import json, os, sys, time
sys.stdin.read()
for phase in ("read", "decode", "normalize", "present", "reduce", "textures", "encode", "write"):
    print(f"progress {phase} 0.00", file=sys.stderr, flush=True)
    time.sleep(1.3 if phase == "decode" else 0)
    print(f"progress {phase} 1.00", file=sys.stderr, flush=True)
os.write(4, b"glTF")
print(json.dumps({"outcome": "ok", "counts": {"after": {"triangles": 1}}}))
"""
PHASES = ("read", "decode", "normalize", "present", "reduce", "textures", "encode", "write")


def test_progress_goes_to_standard_error(work):
    """The whole wrapper with a converter that takes over a second: what it
    says of the phases goes to standard error, whenever the run began."""
    fake = work / "slow-converter"
    fake.write_text(SLOW_CONVERTER)
    fake.chmod(0o755)
    # Not a terminal: a line for each phase that starts once a second has gone.
    plain = run(SAMPLE, "--out-dir", work / "out", cwd=work, exe=fake)
    assert plain.returncode == 0, plain.returncode
    assert plain.stdout.startswith("converted ") and plain.stdout.count("\n") == 1, plain.stdout
    said = [line for line in plain.stderr.splitlines() if line.startswith("converting ")]
    phases = []
    for line in said:
        match = re.fullmatch(r"converting \S+cube\.stl: (\w+) \(\d+ s\)", line)
        assert match and match.group(1) in PHASES, said
        phases.append(match.group(1))
    # Each at most once, in order, up to the last, which starts after the slow one.
    assert phases and phases[-1] == "write", said
    assert phases == sorted(set(phases), key=PHASES.index), said
    # A terminal: one bar, rewritten in place.
    terminal, other = pty.openpty()
    seen = []

    def watch():
        try:
            while chunk := os.read(terminal, 4096):
                seen.append(chunk)
        except OSError:  # the terminal's other end is closed
            pass
    watcher = threading.Thread(target=watch)
    watcher.start()
    live = run(SAMPLE, "--out-dir", work / "out", cwd=work, exe=fake, stderr=other)
    os.close(other)
    watcher.join()
    os.close(terminal)
    assert live.returncode == 0, live.returncode
    shown_bytes = b"".join(seen)
    bars = shown_bytes.decode().split("\r\x1b[K")
    # The slow phase is drawn, a second or more after the start, an eighth of the bar filled.
    decoding = [re.search(r"cube\.stl \[###-{21}\] decode (\d+)s$", bar) for bar in bars]
    assert any(m and int(m.group(1)) >= 1 for m in decoding), bars
    assert bars[-1] == "" and "\n" not in shown_bytes.decode(), bars


def test_progress_follows_its_clock(work):
    """Progress on a clock of its own: when each phase is said, and the bar."""
    wrapper = wrapper_module()
    now = [0.0]
    log = io.StringIO()
    progress = wrapper.Progress("converting cube.stl", stream=log, clock=lambda: now[0])

    def at(t, *lines):
        now[0] = t
        for line in lines:
            progress.line(line)
        progress.tick()  # as the wait for the converter's next line does
    at(0.1, "progress read 0.00", "progress read 1.00", "progress decode 0.00", "confinement holds")
    at(0.99)
    assert log.getvalue() == "", log.getvalue()  # nothing before a second has gone
    at(1.4)
    at(2.0)  # the same phase is said once
    at(2.6, "progress decode 1.00", "progress normalize 0.00", "progress normalize 1.00",
       "progress splat_projection 0.00", "progress splat_projection 1.00")
    at(3.6, "progress write 0.00", "progress write 1.00")
    assert log.getvalue().splitlines() == [
        "converting cube.stl: decode (1 s)", "converting cube.stl: normalize (3 s)",
        "converting cube.stl: splat_projection (3 s)", "converting cube.stl: write (4 s)"], log.getvalue()
    # A terminal: the bar from 0.3 s on, its share by the phases begun and ended.
    now[0] = 0.0
    screen = Screen()
    progress = bar = wrapper.Progress("converting cube.stl", stream=screen, clock=lambda: now[0])
    at(0.2, "progress read 0.00", "progress read 1.00", "progress decode 0.00")
    assert screen.getvalue() == "", screen.getvalue()
    at(1.2)
    at(4.0, "progress decode 1.00", "progress encode 0.00")
    bar.clear()
    drawn = screen.getvalue().split("\r\x1b[K")
    assert drawn == ["", "converting cube.stl [###---------------------] decode 1s",
                     "converting cube.stl [######------------------] decode 4s",
                     "converting cube.stl [##################------] encode 4s",
                     "converting cube.stl [##################------] encode 4s", ""], drawn


def wrapper_module():
    loader = importlib.machinery.SourceFileLoader("convert_script", str(CONVERT))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


class Screen(io.StringIO):
    def isatty(self):
        return True


def test_the_build_is_shown_as_a_count(work):
    wrapper = wrapper_module()
    ninja = [f"[{n}/340] Building CXX object scene/src/x{n}.cpp.o\n" for n in range(1, 341)]
    ninja.insert(100, "warning: something worth seeing\n")
    log = io.StringIO()
    progress = wrapper.BuildProgress(log)
    for line in ["[0/2] Re-checking globbed directories...\n", *ninja]:
        progress.line(line)
    lines = log.getvalue().splitlines()
    assert lines[0] == "convert: building rovuvirod-scene: 34/340 steps", lines
    assert "warning: something worth seeing" in lines and len(lines) == 11, lines
    assert lines[-1] == "convert: building rovuvirod-scene: 340/340 steps", lines
    # On a terminal one line, rewritten, with the time left once it is known.
    seconds = iter(range(0, 1000))
    screen = Screen()
    progress = wrapper.BuildProgress(screen, clock=lambda: next(seconds))
    for line in ninja[:30]:
        progress.line(line)
    progress.clear()
    text = screen.getvalue()
    assert "\n" not in text, text
    assert text.split("\r\x1b[K")[-2] == "convert: building rovuvirod-scene: 30/340 steps, about 5 min left", text


# A fresh clone's first run, with the set-up and the build stood in for:
# the set-up talks on standard output as npm does, the build prints ninja's
# step lines and leaves a converter behind.
SETUP_STUB = """#!/bin/sh
echo run >> "$SETUP_RUNS"
echo "added 44 packages in 11s"
exit "${SETUP_STATUS:-0}"
"""
CMAKE_STUB = """#!/usr/bin/python3
import os, shutil, sys
if "--preset" in sys.argv:
    os.makedirs("build", exist_ok=True)
    open("build/build.ninja", "w").close()
    print("-- Configuring done")
    sys.exit(0)
exe = "build/scene/rovuvirod-scene"
if os.path.exists(exe):
    print("ninja: no work to do.")
    sys.exit(0)
for n in range(1, 41):
    print(f"[{n}/40] Building CXX object scene/src/x{n}.cpp.o", flush=True)
    if n == 20:
        print("warning: something worth seeing")
os.makedirs("build/scene", exist_ok=True)
shutil.copy(os.environ["BUILT_CONVERTER"], exe)
"""
BUILT_CONVERTER = """#!/usr/bin/python3
import json, os, sys
sys.stdin.read()
print("progress read 0.00", file=sys.stderr)
os.write(4, b"glTF")
print(json.dumps({"outcome": "ok", "counts": {"after": {"triangles": 12}}}))
"""


def test_a_fresh_clone_sets_up_and_builds_on_standard_error(work):
    clone = work / "clone"
    (clone / "scripts" / "packages").mkdir(parents=True)
    for name in ("convert", "env.sh"):
        shutil.copy2(TOP / "scripts" / name, clone / "scripts" / name)
    (clone / "scripts" / "packages" / "scene.txt").write_text("cmake\n")
    stubs = work / "stubs"
    stubs.mkdir()
    for path, text in ((clone / "scripts" / "setup", SETUP_STUB), (stubs / "cmake", CMAKE_STUB),
                       (work / "built-converter", BUILT_CONVERTER)):
        path.write_text(text)
        path.chmod(0o755)
    shutil.copyfile(SAMPLE, work / "cube.stl")
    env = {k: v for k, v in os.environ.items() if k != "ROVUVIROD_SCENE_EXE"}
    env.update(PATH=f"{stubs}:{os.environ['PATH']}", JOBS="2", SETUP_RUNS=str(work / "setup-runs"),
               BUILT_CONVERTER=str(work / "built-converter"))

    def first_run(**extra):
        done = subprocess.run([str(clone / "scripts" / "convert"), "cube.stl", "--out-dir", "out"], cwd=work,
                              env=dict(env, **extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        print(f"$ clone/scripts/convert cube.stl\n{done.stdout}{done.stderr}")
        return done

    done = first_run()
    assert done.returncode == 0, done.returncode
    # Standard output holds the result alone.
    assert done.stdout == "converted cube.stl -> out/cube.glb (12 triangles)\n", done.stdout
    err = done.stderr.splitlines()
    assert "added 44 packages in 11s" in err, err
    assert "convert: installing what the build needs (scripts/setup)" in err, err
    assert any(line.startswith("convert: the first run compiles rovuvirod-scene once: about 30 minutes of "
                               "processor time, so 15 minutes or more with 2 jobs at once") for line in err), err
    assert "convert: configuring the build (cmake --preset default)" in err, err
    # The build as a count: a line at each tenth, what is not a step passed on.
    counts = [line for line in err if line.startswith("convert: building rovuvirod-scene:")]
    assert counts == [f"convert: building rovuvirod-scene: {n}/40 steps" for n in range(4, 41, 4)], err
    assert "warning: something worth seeing" in err, err
    assert not any(line.startswith("[") for line in err), err
    assert (work / "setup-runs").read_text() == "run\n"
    # The next run sets up nothing, estimates nothing, and an up-to-date build says nothing.
    again = first_run()
    assert again.returncode == 0, again.returncode
    assert again.stdout == done.stdout, again.stdout
    assert not [line for line in again.stderr.splitlines() if line.startswith("convert:")], again.stderr
    assert (work / "setup-runs").read_text() == "run\n"
    # A changed package list sets up again; a set-up that fails converts nothing.
    (clone / "scripts" / "packages" / "scene.txt").write_text("cmake\nninja-build\n")
    failed = first_run(SETUP_STATUS="1")
    assert failed.returncode == 1 and failed.stdout == "", (failed.returncode, failed.stdout)
    assert "convert: set-up failed" in failed.stderr.splitlines(), failed.stderr


def test_usage(work):
    assert run("--help", cwd=work).returncode == 0
    assert run(SAMPLE, SAMPLE, "-o", work / "x.glb", cwd=work).returncode == 2
    assert run(SAMPLE, "--clip-bytes", "1M", cwd=work).returncode == 2
    device = run(SAMPLE, "--recipe", "device", "--clip-bytes", "1M", "--out-dir", work / "o", cwd=work)
    assert device.returncode == 0, device.returncode
    assert job_of(work / "o" / "cube.glb")["budgets"]["animation"] == {"clipBytes": 1 << 20,
                                                                      "morphBytes": 16 << 20}


OBJ_TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl m\nf 1/1 2/2 3/3\n"


def leading_out(work):
    """shots/, whose links, ".." and absolute paths lead to the files of
    outside/ beside it, and whose links inside lead inside."""
    shots, outside = work / "shots", work / "outside"
    (shots / "sub").mkdir(parents=True)
    outside.mkdir()
    stl = SAMPLE.read_bytes()
    (outside / "secret.stl").write_bytes(stl)
    (outside / "secret.png").write_bytes(png(4, 4))
    (outside / "lib.usda").write_text(usd_triangle())
    (outside / "secret.mtl").write_text("newmtl m\nmap_Kd secret.png\n")
    _, blob = write_gltf(outside, "secret.png", name="secret.gltf")
    (outside / "quad.bin").write_bytes(blob)
    (shots / "cube.stl").write_bytes(stl)
    (shots / "sub" / "real.stl").write_bytes(stl)
    (shots / "sub" / "quad.bin").write_bytes(blob)
    for name, target in {"a.stl": "../outside/secret.stl", "abs.stl": outside / "secret.stl",
                         "lib.usda": "../outside/lib.usda", "escape": "../outside",
                         "inside.stl": "sub/real.stl", "linked": "sub"}.items():
        (shots / name).symlink_to(target)
    write_gltf(shots, "../outside/Secret.png", buffer_uri="linked/quad.bin", name="near.gltf")
    write_gltf(shots, f"file://{outside}/secret.png", buffer_uri=str(outside / "quad.bin"), name="far.gltf")
    write_gltf(shots, "escape/secret.png", buffer_uri="sub/../../outside/quad.bin", name="dots.gltf")
    (shots / "up.obj").write_text("mtllib ../outside/secret.mtl\n" + OBJ_TRIANGLE)
    (shots / "mat.obj").write_text("mtllib mat.mtl\n" + OBJ_TRIANGLE)
    (shots / "mat.mtl").write_text("newmtl m\nmap_Kd ../outside/secret.png\n")
    (shots / "stage.usda").write_text(usd_triangle(
        "../outside/secret.png",
        f"subLayers = [@../outside/lib.usda@, @{outside}/lib.usda@, @./escape/lib.usda@, @./lib.usda@]"))
    return shots, outside


def results(stdout):
    """The first word of each scene's result line, by the scene it names."""
    found = {}
    for line in stdout.splitlines():
        match = re.match(r"^(converted|partial|failed) +(.+?)(?: -> |: )", line)
        if match:
            assert match.group(2) not in found, (match.group(2), stdout)
            found[match.group(2)] = match.group(1)
    return found


def test_nothing_outside_the_named_folder_is_read(work):
    shots, outside = leading_out(work)
    out = work / "out"
    done = run(shots, "--out-dir", out, cwd=work)
    assert done.returncode == 1, done.returncode
    assert "Traceback" not in done.stderr, done.stderr
    for name in ("a.stl", "abs.stl", "lib.usda"):
        assert f"failed    shots/{name}: it leads outside shots\n" in done.stdout, done.stdout
    assert results(done.stdout) == {
        "shots/a.stl": "failed", "shots/abs.stl": "failed", "shots/lib.usda": "failed",
        "shots/cube.stl": "converted", "shots/inside.stl": "converted", "shots/sub/real.stl": "converted",
        "shots/near.gltf": "partial", "shots/far.gltf": "failed", "shots/dots.gltf": "failed",
        "shots/up.obj": "partial", "shots/mat.obj": "partial", "shots/stage.usda": "partial"}, done.stdout
    assert outputs(out) == ["shots/cube.glb", "shots/inside.glb", "shots/mat.glb", "shots/near.glb",
                            "shots/stage.glb", "shots/sub/real.glb", "shots/up.glb"], outputs(out)
    # A link inside leads to its file; whatever leads out is said missing.
    assert handed_over(job_of(out / "shots/near.glb")) == {("linked/quad.bin", "buffer")}
    assert "missing texture: ../outside/Secret.png" in done.stdout
    assert handed_over(job_of(out / "shots/mat.glb")) == {("mat.mtl", "material_library")}
    for name in ("up", "stage"):
        assert handed_over(job_of(out / f"shots/{name}.glb")) == set(), name
    for name in ("far", "dots"):
        assert handed_over(job_of(out / f"shots/{name}.glb", ".failed.job.json")) == set(), name
    assert "missing layer: ./lib.usda" in done.stdout and "missing layer: ./escape/lib.usda" in done.stdout
    assert report_of(out / "shots/inside.glb")["counts"]["before"]["triangles"] == 12


def test_paths_beneath_a_folder_the_kernel_and_the_walk_by_hand_agree(work):
    shots, _ = leading_out(work)
    (shots / "loop.stl").symlink_to("loop.stl")
    wrapper = wrapper_module()
    kernel, by_hand = wrapper.Folder(shots), wrapper.Folder(shots, openat2=None)
    if kernel.openat2 is None:
        print("this kernel has no openat2: the walk by hand alone is tried")
    real = os.stat(shots / "sub" / "real.stl")
    inside = (real.st_dev, real.st_ino)
    cases = [("inside.stl", inside), ("sub/real.stl", inside), ("linked/real.stl", inside),
             ("./linked/../sub//real.stl", inside), ("escape/../sub/real.stl", errno.EXDEV),
             ("a.stl", errno.EXDEV), ("abs.stl", errno.EXDEV), ("../shots/cube.stl", errno.EXDEV),
             ("sub/../../shots/cube.stl", errno.EXDEV), (f"{shots}/cube.stl", errno.EXDEV),
             ("loop.stl", errno.ELOOP), ("cube.stl/x", errno.ENOTDIR), ("missing.stl", errno.ENOENT),
             ("sub", errno.EISDIR), ("a\0.stl", errno.ENOENT), ("\ud800.stl", errno.ENOENT)]
    for folder in (kernel, by_hand) if kernel.openat2 else (by_hand,):
        for relative, expected in cases:
            try:
                got = folder.identity(relative)
            except OSError as error:
                got = error.errno
            assert got == expected, (relative, folder.openat2, got, expected)
        assert folder.entries("linked") == [("quad.bin", False), ("real.stl", False)]
        for listed in ("escape", "sub/../.."):
            try:
                folder.entries(listed)
                assert False, f"{listed} was listed"
            except OSError as error:
                assert error.errno == errno.EXDEV, (listed, error)


def hostile_content(shots):
    """Scenes whose names and references no file can have, and links that
    lead nowhere."""
    (shots / "loop.stl").symlink_to("loop.stl")
    (shots / "ring1.stl").symlink_to("ring2.stl")
    (shots / "ring2.stl").symlink_to("ring1.stl")
    _, blob = write_gltf(shots, "a\0b.png", name="nul.gltf")
    (shots / "quad.bin").write_bytes(blob)
    write_gltf(shots, "\ud800.png", buffer_uri="\udfff.bin", name="surrogate.gltf")
    (shots / "deep.gltf").write_text('{"asset": {"version": "2.0"}, "extras": ' + "[" * 5000 + "]" * 5000 + "}")
    (shots / "nul.obj").write_text("mtllib a\0b.mtl\n" + OBJ_TRIANGLE)
    (shots / "map.obj").write_text("mtllib map.mtl\n" + OBJ_TRIANGLE)
    (shots / "map.mtl").write_text("newmtl m\nmap_Kd t\0.png\n")
    (shots / "nul.usda").write_text(usd_triangle("t\0.png", "subLayers = [@./a\0b.usda@]"))
    return ["loop.stl", "ring1.stl", "ring2.stl", "nul.gltf", "surrogate.gltf", "deep.gltf", "nul.obj",
            "map.obj", "nul.usda"]


def test_a_hostile_file_fails_alone(work):
    shots = work / "shots"
    shots.mkdir()
    names = hostile_content(shots)
    (shots / "cube.stl").write_bytes(SAMPLE.read_bytes())
    done = run(shots, "--out-dir", work / "out", cwd=work)
    assert done.returncode == 1, done.returncode
    assert "Traceback" not in done.stderr and "convert: stopped" not in done.stderr, done.stderr
    said = results(done.stdout)
    assert sorted(said) == sorted(f"shots/{n}" for n in [*names, "cube.stl"]), done.stdout
    assert said["shots/cube.stl"] == "converted", done.stdout
    for name in ("loop.stl", "ring1.stl", "ring2.stl"):
        assert f"failed    shots/{name}: Too many levels of symbolic links\n" in done.stdout, done.stdout
    assert said["shots/deep.gltf"] == "failed" and "nesting deeper than 127" in done.stdout
    assert "missing texture: a\\x00b.png" in done.stdout, done.stdout


def tree(folder):
    """Every path under `folder` with its bytes (None for a folder, the
    target for a link)."""
    found = {}
    for here, folders, files in os.walk(folder):
        for name in folders + files:
            path = Path(here) / name
            found[str(path.relative_to(folder))] = (
                os.readlink(path) if path.is_symlink() else None if path.is_dir() else path.read_bytes())
    return found


def test_outputs_that_cannot_be_put_in_place_are_refused_before_converting(work):
    (work / "folder.glb").mkdir()
    (work / "folder.glb" / "kept").write_text("kept")
    (work / "link.glb").symlink_to("folder.glb")
    (work / "sidecar" / "cube.report.json").mkdir(parents=True)
    (work / "frozen").mkdir()
    (work / "frozen" / "cube.glb").write_bytes(b"old")
    cases = [("folder.glb", "folder.glb is a folder"), ("link.glb", "link.glb is a link to a folder"),
             ("sidecar/cube.glb", "sidecar/cube.report.json is a folder")]
    frozen = subprocess.run(["chattr", "+i", work / "frozen" / "cube.glb"]).returncode == 0
    assert frozen or os.geteuid() != 0, "chattr +i works for root"
    if frozen:
        cases.append(("frozen/cube.glb", "frozen/cube.glb is immutable"))
    else:
        print("not run as root: the immutable output is not tried")
    before = tree(work)
    try:
        for target, why in cases:
            done = run(SAMPLE, "-o", work / target, cwd=work)
            assert done.returncode == 1, (target, done.returncode)
            assert done.stdout == f"failed    {shown(SAMPLE, work)}: its output cannot be written: {why}\n", done.stdout
            assert "Traceback" not in done.stderr, done.stderr
            assert tree(work) == before, target
    finally:
        if frozen:
            subprocess.run(["chattr", "-i", work / "frozen" / "cube.glb"], check=True)


def test_a_scene_name_that_is_not_utf8_converts(work):
    shots = work / "shots"
    shots.mkdir()
    for name in (os.fsdecode(b"\xff\xfe.stl"), "back\\slash.stl"):
        (shots / name).write_bytes(SAMPLE.read_bytes())
    done = run(shots, "--out-dir", work / "out", cwd=work)
    assert done.returncode == 0, done.returncode
    assert done.stdout.splitlines() == [
        "converted shots/back\\slash.stl -> out/shots/back\\slash.glb (12 triangles)",
        "converted shots/\\xff\\xfe.stl -> out/shots/\\xff\\xfe.glb (12 triangles)"], done.stdout
    glb = work / "out" / "shots" / os.fsdecode(b"\xff\xfe.glb")
    assert job_of(glb)["source"]["name"] == "\ufffd\ufffd.stl"
    assert job_of(work / "out" / "shots" / "back\\slash.glb")["source"]["name"] == "back\ufffdslash.stl"
    alone = run(os.fsdecode(b"shots/\xff\xfe.stl"), "--out-dir", work / "alone", cwd=work)
    assert alone.returncode == 0, alone.returncode
    assert report_of(work / "alone" / os.fsdecode(b"\xff\xfe.glb"))["outcome"] == "ok"


HEX = r"((?:\\x[0-9a-f]{2})*)"
CALL = re.compile(r"^(\w+)\((.*)\) += \d+(?:<" + HEX + r">)?$")
AT = re.compile(r"^(?:AT_FDCWD|\d+)<" + HEX + r'>, "' + HEX + '"')
PLAIN = re.compile(r'^"' + HEX + '"')


def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def reached(line, cwd):
    """What a successful file call of an `strace -xx -y` line reached: the
    object of the descriptor it returned, or the path it looked at, links
    followed as the call followed them."""
    match = CALL.match(line)
    if not match:
        return None
    name, args, opened = match.groups()
    if opened is not None:
        return unhex(opened)
    at, plain = AT.match(args), PLAIN.match(args)
    if at:
        base, path = unhex(at.group(1)), unhex(at.group(2))
    elif plain:
        base, path = cwd, unhex(plain.group(1))
    else:
        return None
    if not path:
        return base  # the descriptor's own object
    full = os.path.join(base, path)
    if "AT_SYMLINK_NOFOLLOW" in args or name in ("lstat", "readlink", "readlinkat"):
        return os.path.join(os.path.realpath(os.path.dirname(full)), os.path.basename(full))
    return os.path.realpath(full)


def test_a_folder_run_under_strace_opens_nothing_outside(work):
    """Every file call of the wrapper (the converter it starts only gets
    descriptors): no open, stat, access or link read reaches past shots/
    (and out/, where the previews go) into what lies beside it."""
    assert shutil.which("strace"), "strace (Debian's) is missing"
    work = Path(os.path.realpath(work))
    shots, _ = leading_out(work)
    hostile_content(shots)
    (shots / os.fsdecode(b"\xff\xfe.stl")).write_bytes(SAMPLE.read_bytes())
    with tempfile.TemporaryDirectory() as elsewhere:
        trace = Path(elsewhere) / "trace"
        done = subprocess.run(["strace", "-xx", "-y", "-e", "trace=%file", "-o", trace, CONVERT, "shots",
                               "--out-dir", "out"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, errors="backslashreplace")
        lines = trace.read_text().splitlines()
    print(done.stdout)
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert results(done.stdout)["shots/\\xff\\xfe.stl"] == "converted", done.stdout
    kept = [os.fsencode(work / "shots"), os.fsencode(work / "out")]
    beside = []
    for line in lines:
        path = reached(line, os.fsencode(work))
        if path is None or not path.startswith(os.fsencode(work) + b"/"):
            continue
        if not any(path == k or path.startswith(k + b"/") for k in kept):
            beside.append((path, line[:200]))
    assert len(lines) > 100, lines
    assert beside == [], [(os.fsdecode(p), line) for p, line in beside]
    if wrapper_module().KERNEL_OPENAT2:
        assert any(line.startswith("openat2(") for line in lines), "the folder's files are opened with openat2"


if __name__ == "__main__":
    assert os.environ.get("ROVUVIROD_SCENE_EXE"), "ROVUVIROD_SCENE_EXE names the converter under test"
    failed = 0
    for name, test in list(globals().items()):
        if name.startswith("test_"):
            with tempfile.TemporaryDirectory() as folder:
                try:
                    test(Path(folder))
                    print(f"ok   {name}")
                except AssertionError as e:
                    failed += 1
                    print(f"FAIL {name}: {e!r}")
    sys.exit(1 if failed else 0)
