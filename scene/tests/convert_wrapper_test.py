"""Whole-program tests of scripts/convert, the command a person uses: outputs
never half written or overwritten by a failure, names that do not collide,
a scene's own files found beside it (and only there), partial conversions
said as such. The converter is the built one (ROVUVIROD_SCENE_EXE)."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

TOP = Path(sys.argv[1])
CONVERT = TOP / "scripts" / "convert"
SAMPLE = TOP / "scene" / "samples" / "cube.stl"


def run(*args, cwd, exe=None):
    env = dict(os.environ, ROVUVIROD_SCENE_EXE=str(exe)) if exe else None
    done = subprocess.run([str(CONVERT), *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env)
    print(f"$ convert {' '.join(map(str, args))}\n{done.stdout}")
    return done


def png(width, height):
    rows = b"".join(b"\0" + bytes([200, 40, 40]) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


# A unit quad pair (two triangles) with texture coordinates.
POSITIONS = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
UVS = [(0, 1), (1, 1), (1, 0), (0, 0)]
INDICES = [0, 1, 2, 0, 2, 3]


def write_gltf(folder, image_uri, buffer_uri="quad.bin", name="quad.gltf"):
    blob = b"".join(struct.pack("<3f", *p) for p in POSITIONS)
    blob += b"".join(struct.pack("<2f", *t) for t in UVS)
    blob += struct.pack("<6H", *INDICES)
    document = {
        "asset": {"version": "2.0"},
        "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
        "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 1}, "indices": 2,
                                    "material": 0}]}],
        "materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}],
        "textures": [{"source": 0}], "images": [{"uri": image_uri}],
        "buffers": [{"uri": buffer_uri, "byteLength": len(blob)}],
        "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 48},
                        {"buffer": 0, "byteOffset": 48, "byteLength": 32},
                        {"buffer": 0, "byteOffset": 80, "byteLength": 12}],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3",
             "min": [0, 0, 0], "max": [1, 1, 0]},
            {"bufferView": 1, "componentType": 5126, "count": 4, "type": "VEC2"},
            {"bufferView": 2, "componentType": 5123, "count": 6, "type": "SCALAR"}],
    }
    (folder / name).write_text(json.dumps(document))
    return folder / name, blob


def write_obj(folder):
    (folder / "textures").mkdir()
    (folder / "textures" / "wood.png").write_bytes(png(8, 8))
    (folder / "quad.mtl").write_text("newmtl wood\nKd 1 1 1\nmap_Kd -s 1 1 1 textures/wood.png\n")
    lines = ["mtllib quad.mtl", *(f"v {x} {y} {z}" for x, y, z in POSITIONS),
             *(f"vt {u} {1 - v}" for u, v in UVS), "usemtl wood", "f 1/1 2/2 3/3", "f 1/1 3/3 4/4"]
    (folder / "quad.obj").write_text("\n".join(lines) + "\n")
    return folder / "quad.obj"


def job_of(out_glb):
    return json.loads(out_glb.with_name(out_glb.name.removesuffix(".glb") + ".job.json").read_text())


def report_of(out_glb):
    return json.loads(out_glb.with_name(out_glb.name.removesuffix(".glb") + ".report.json").read_text())


def handed_over(job):
    return {(d["reference"], d["role"]) for d in job["dependencies"]}


def leftovers(folder):
    return [p.name for p in folder.iterdir() if p.name.endswith(".part")]


def test_failure_keeps_the_earlier_glb(work):
    out = work / "out"
    first = run(SAMPLE, "-o", out / "cube.glb", cwd=work)
    assert first.returncode == 0, first.returncode
    earlier = (out / "cube.glb").read_bytes()
    broken = work / "broken"
    broken.mkdir()
    (broken / "cube.stl").write_bytes(b"solid x\nfacet normal 0 0 1\n")  # no triangle
    second = run(broken / "cube.stl", "-o", out / "cube.glb", cwd=work)
    assert second.returncode == 1, second.returncode
    assert "failed" in second.stdout
    assert (out / "cube.glb").read_bytes() == earlier
    fresh = run(broken / "cube.stl", "--out-dir", out, cwd=work)
    assert fresh.returncode == 1
    assert not (out / "cube.stl.glb").exists()
    assert leftovers(out) == [], leftovers(out)


def test_sources_of_one_stem_do_not_collide(work):
    a, b = work / "a", work / "b"
    a.mkdir()
    b.mkdir()
    stl = SAMPLE.read_bytes()
    (a / "cube.stl").write_bytes(stl)
    (b / "cube.stl").write_bytes(stl)
    ply = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n" \
          "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n" \
          "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"
    (a / "cube.ply").write_text(ply)
    out = work / "out"
    done = run(a / "cube.stl", a / "cube.ply", b / "cube.stl", "--out-dir", out, cwd=work)
    assert done.returncode == 0, done.returncode
    outputs = sorted(p.name for p in out.glob("*.glb"))
    assert outputs == ["cube.ply.glb", "cube.stl-2.glb", "cube.stl.glb"], outputs
    assert report_of(out / "cube.ply.glb")["counts"]["before"]["triangles"] == 1
    assert report_of(out / "cube.stl-2.glb")["counts"]["before"]["triangles"] == 12
    assert done.stdout.count("converted ") == 3


def test_gltf_hands_over_its_buffer_and_texture(work):
    scene = work / "scene"
    (scene / "maps").mkdir(parents=True)
    (scene / "maps" / "red.png").write_bytes(png(4, 4))
    path, blob = write_gltf(scene, "maps/red.png")
    (scene / "quad.bin").write_bytes(blob)
    out = work / "out"
    done = run(path, "--out-dir", out, "--print-job", cwd=work)
    glb = out / "quad.gltf.glb"
    assert handed_over(job_of(glb)) == {("quad.bin", "buffer"), ("maps/red.png", "texture")}
    assert '"reference": "quad.bin"' in done.stdout
    assert done.returncode == 0, done.returncode
    report = report_of(glb)
    assert report["counts"]["after"]["textures"] == 1, report["counts"]
    assert report["textures"]["missing"] == []


def test_obj_hands_over_its_library_and_texture(work):
    scene = work / "scene"
    scene.mkdir()
    path = write_obj(scene)
    out = work / "out"
    done = run(path, "--out-dir", out, cwd=work)
    glb = out / "quad.obj.glb"
    assert handed_over(job_of(glb)) == {("quad.mtl", "material_library"),
                                        ("textures/wood.png", "texture")}
    assert done.returncode == 0, done.returncode
    assert report_of(glb)["counts"]["after"]["textures"] == 1


def test_files_outside_the_named_folder_stay_out(work):
    scene = work / "inner"
    scene.mkdir()
    path, blob = write_gltf(scene, "../red.png", buffer_uri="../quad.bin")
    (work / "quad.bin").write_bytes(blob)
    (work / "red.png").write_bytes(png(4, 4))
    out = work / "out"
    done = run(path, "--out-dir", out, cwd=work)
    assert job_of(out / "quad.gltf.glb")["dependencies"] == []
    assert done.returncode == 1, done.returncode
    assert "dependency_required" in done.stdout
    assert not (out / "quad.gltf.glb").exists()


def test_partial_conversion_is_said(work):
    out = work / "out"
    done = run(SAMPLE, "--triangles", "6", "--out-dir", out, cwd=work)
    assert done.returncode == 3, done.returncode
    assert done.stdout.startswith("partial "), done.stdout
    assert "over the triangle budget" in done.stdout
    assert (out / "cube.stl.glb").exists()
    allowed = run(SAMPLE, "--triangles", "6", "--out-dir", out, "--allow-partial", cwd=work)
    assert allowed.returncode == 0, allowed.returncode
    full = run(SAMPLE, "--out-dir", out, cwd=work)
    assert full.returncode == 0 and full.stdout.startswith("converted ")


def test_a_folder_converts_every_scene_in_it(work):
    scenes = work / "scenes"
    (scenes / "sub").mkdir(parents=True)
    (scenes / "cube.stl").write_bytes(SAMPLE.read_bytes())
    (scenes / "sub" / "cube.stl").write_bytes(SAMPLE.read_bytes())
    (scenes / "notes.txt").write_text("not a scene")
    out = work / "out"
    done = run(scenes, "--out-dir", out, cwd=work)
    assert done.returncode == 0, done.returncode
    assert (out / "scenes" / "cube.stl.glb").exists() and (out / "scenes" / "sub" / "cube.stl.glb").exists()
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
texture, layer = WOOD, "layers/base.usda"
assert given.get(texture, ("texture", b"wood")) == ("texture", b"wood"), given
assert given.get(layer, ("layer", b"#usda 1.0")) == ("layer", b"#usda 1.0"), given
if layer not in given:
    print("note missing_dependency usd_missing_layer (log only) " + layer + " not provided", file=sys.stderr)
missing = [] if texture in given else [{"reference": texture, "blocked": False}]
os.write(4, b"glTF")
print(json.dumps({"outcome": "ok" if not missing and layer in given else "partial",
                  "counts": {"after": {"triangles": 1}}, "excluded": [], "approximated": [],
                  "unsupported": [], "textures": {"relocated": [], "missing": missing}}))
"""
WOOD = "C:\\art\\wood.png"  # as an FBX made on another machine names it


def test_files_the_converter_asks_for_are_found_and_handed_over(work):
    fake = work / "fake-converter"
    fake.write_text(ASKING_CONVERTER.replace("WOOD", repr(WOOD)))
    fake.chmod(0o755)
    scene = work / "stage"
    (scene / "layers").mkdir(parents=True)
    (scene / "tex").mkdir()
    (scene / "tex" / "wood.png").write_bytes(b"wood")
    (scene / "layers" / "base.usda").write_text("#usda 1.0")
    (scene / "shot.usda").write_text("#usda 1.0")
    runs = work / "runs"
    os.environ["RUNS"] = str(runs)
    done = run(scene / "shot.usda", "--out-dir", work / "out", cwd=work, exe=fake)
    assert done.returncode == 0, done.returncode
    assert (work / "out" / "shot.usda.glb").read_bytes() == b"glTF"
    rounds = [json.loads(line) for line in runs.read_text().splitlines()]
    assert len(rounds) == 2, rounds
    assert {(d["reference"], d["role"]) for d in rounds[1]} == {
        (WOOD, "texture"), ("layers/base.usda", "layer")}
    # A file the folder does not hold ends the rounds: the result is partial.
    (scene / "tex" / "wood.png").unlink()
    runs.unlink()
    partial = run(scene / "shot.usda", "--out-dir", work / "out", cwd=work, exe=fake)
    assert partial.returncode == 3, partial.returncode
    assert f"missing texture: {WOOD}" in partial.stdout
    assert len(runs.read_text().splitlines()) == 2


def test_usage(work):
    assert run("--help", cwd=work).returncode == 0
    assert run(SAMPLE, SAMPLE, "-o", work / "x.glb", cwd=work).returncode == 2
    assert run(SAMPLE, "--clip-bytes", "1M", cwd=work).returncode == 2
    device = run(SAMPLE, "--recipe", "device", "--clip-bytes", "1M", "--out-dir", work / "o", cwd=work)
    assert device.returncode == 0, device.returncode
    assert job_of(work / "o" / "cube.stl.glb")["budgets"]["animation"] == {"clipBytes": 1 << 20,
                                                                          "morphBytes": 16 << 20}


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
