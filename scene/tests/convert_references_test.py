"""The one table of how scenes spell their references
(data/reference_spellings.json), checked on both sides: rovuvirod-scene,
run on each case, reports the reference missing as the table says and takes
the file handed under the table's reference; scripts/convert finds that file
from what the converter reported (reading nothing of the scene itself), and
from its own first reading of the files where it can read them.
The converter is the built one (ROVUVIROD_SCENE_EXE)."""
import base64
import io
import json
import os
import posixpath
import shutil
import sys
import tempfile
import zipfile
from pathlib import Path

from convert_wrapper_test import OBJ_TRIANGLE, PROPS_USDC, TOP, wrapper_module
from scene_fixtures import png, quad_buffer, usd_triangle, write_gltf

TABLE = TOP / "scene" / "tests" / "data" / "reference_spellings.json"
EXE = os.environ.get("ROVUVIROD_SCENE_EXE")
MTLX = '<?xml version="1.0"?>\n<materialx version="1.38">\n</materialx>\n'


def data_uri(kind, data):
    return f"data:{kind};base64,{base64.b64encode(data).decode()}"


def file_bytes(name):
    """What the file a reference means holds, by its kind."""
    suffix = Path(name).suffix
    if suffix == ".bin":
        return quad_buffer()
    if suffix == ".mtl":
        return b"newmtl m\nKd 1 1 1\n"
    if suffix == ".usda":
        return usd_triangle(header='defaultPrim = "Tri"', z=2).encode()
    if suffix == ".mtlx":
        return MTLX.encode()
    if suffix == ".usdz":
        packed = io.BytesIO()
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_STORED) as package:
            package.writestr("tex.png", png(4, 4))
        return packed.getvalue()
    return png(4, 4)


def lay_out(folder, case):
    """The case's scene, the library or layer that writes the reference, the
    file it means, and beside the folder a file where a reference that
    leaves it would lead."""
    scene = folder / case["scene"]
    scene.parent.mkdir(parents=True)
    via = case.get("via")
    writer = folder / via["file"] if via else scene
    written = case["written"]
    if scene.suffix == ".gltf":
        if case["role"] == "buffer":
            write_gltf(scene.parent, data_uri("image/png", png(4, 4)), buffer_uri=written, name=scene.name)
        else:
            write_gltf(scene.parent, written, buffer_uri=data_uri("application/octet-stream", quad_buffer()),
                       name=scene.name)
    elif scene.suffix == ".obj":
        scene.write_text(f"mtllib {via['written'] if via else written}\n" + OBJ_TRIANGLE)
        if via:
            writer.parent.mkdir(parents=True, exist_ok=True)
            writer.write_text(f"newmtl m\nmap_Kd {written}\n")
    elif scene.suffix == ".usdc":
        shutil.copyfile(PROPS_USDC, scene)
    elif via:
        scene.write_text(usd_triangle(header=f"subLayers = [@{via['written']}@]"))
        writer.parent.mkdir(parents=True, exist_ok=True)
        writer.write_text(usd_triangle(written))
    else:
        layer = case.get("written_as", case["role"]) == "layer"
        scene.write_text(usd_triangle(header=f"subLayers = [@{written}@]") if layer else usd_triangle(written))
    target = folder / case["file"] if case["file"] else Path(os.path.normpath(
        writer.parent / case["written"].replace("\\", "/")))
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(file_bytes(target.name))
    assert case["file"] or not target.is_relative_to(folder), target


def converter_run(wrapper, args, home, files):
    """The converter on the case's scene with what `files` hands it."""
    family = files.family
    fd, output = tempfile.mkstemp(suffix=".glb")
    try:
        inputs = [home.open_file(d.relative) for d in files.handed]
        job = wrapper.job_document(args, family, wrapper.source_name(files.relative), files.handed)
        return wrapper.run_converter(EXE, job, home.open_file(files.relative), fd, inputs,
                                     wrapper.Progress("", stream=io.StringIO()))
    finally:
        os.close(fd)
        os.unlink(output)


def handed(files):
    return {(d.reference, posixpath.normpath(d.relative), d.role) for d in files.handed}


def test_references_are_spelt_alike_by_the_converter_and_the_wrapper(work):
    wrapper = wrapper_module()
    args = wrapper.parse_args(["x.stl"])
    cases = json.loads(TABLE.read_text())["cases"]
    failures = []
    for number, case in enumerate(cases):
        what = f"{case['what']} ({case['scene']}: {case['written']})"
        folder = work / f"case{number}"
        lay_out(folder, case)
        home = wrapper.Folder(folder)
        family = wrapper.FAMILIES[Path(case["scene"]).suffix]
        via = case.get("via")
        found = {(via["reference"], via["file"], via["role"])} if via else set()
        meant = {(case["reference"], case["file"], case["role"])} if case["file"] else set()
        learnable = case.get("learnt", True)
        reported = {tuple(r) for r in case["reported"]}
        # From what the converter reports alone: the wrapper reads nothing.
        learnt = wrapper.SceneFiles(home, case["scene"], family)
        learnt.scan = lambda relative: b""
        said = set()
        for _ in range(4):
            run = converter_run(wrapper, args, home, learnt)
            left = {(m.role, m.reference) for m in wrapper.missing_references(run)}
            said |= left
            if not learnt.supply(wrapper.missing_references(run)):
                break
        checks = [
            ("the converter reports it as the table says", reported <= said, said),
            ("the wrapper hands the file from the report",
             handed(learnt) == found | (meant if learnable else set()), handed(learnt)),
            ("the converter takes what it is handed",
             left == (set() if case["file"] and learnable else reported), left),
        ]
        if learnable:
            checks.append(("the converter converts", wrapper.converted(run), run.report_text[:300]))
        # From the wrapper's own reading of the files, before any run.
        guessed = wrapper.SceneFiles(home, case["scene"], family)
        guessed.guess()
        checks.append(("the wrapper's reading finds it", handed(guessed) == found | meant if case["scan"]
                       else not handed(guessed) & meant, handed(guessed)))
        if not learnable:
            run = converter_run(wrapper, args, home, guessed)
            checks.append(("the converter takes what the reading found",
                           wrapper.converted(run) and not wrapper.missing_references(run), run.report_text[:300]))
        home.close()
        failures += [(what, check, got) for check, held, got in checks if not held]
    assert failures == [], "\n".join(map(str, failures))
    assert len(cases) >= 20


if __name__ == "__main__":
    assert EXE, "ROVUVIROD_SCENE_EXE names the converter under test"
    with tempfile.TemporaryDirectory() as folder:
        try:
            test_references_are_spelt_alike_by_the_converter_and_the_wrapper(Path(folder))
            print("ok   test_references_are_spelt_alike_by_the_converter_and_the_wrapper")
        except AssertionError as e:
            print(f"FAIL test_references_are_spelt_alike_by_the_converter_and_the_wrapper: {e}")
            sys.exit(1)
