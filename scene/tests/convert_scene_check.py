"""Runs scripts/convert on the committed sample, as the README's main
job does: it must convert the scene (exit 0, a one-line report with outcome
"ok"), say where the GLB went, and leave a GLB that the Khronos validator
accepts. Without node and the npm oracles it skips (exit 77), except under
CI=true, where it fails."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

top, = sys.argv[1:]
node = shutil.which("node")
modules = os.path.join(top, "testing", "oracles", "node_modules")
if node is None or not os.path.isdir(os.path.join(modules, "gltf-validator")):
    print("oracle missing: node with the npm package gltf-validator")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

with tempfile.TemporaryDirectory() as out:
    env = dict(os.environ, ROVUVIROD_OUT=out)
    run = subprocess.run([os.path.join(top, "scripts", "convert")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout)
    with open(os.path.join(out, "scene", "cube.report.json")) as f:
        lines = f.read().splitlines()
    assert len(lines) == 1, lines
    report = json.loads(lines[0])
    assert run.returncode == 0, run.returncode
    assert report["outcome"] == "ok", report["outcome"]
    assert report["counts"]["before"]["triangles"] == 12, report["counts"]
    glb = os.path.join(out, "scene", "cube.glb")
    assert run.stdout.startswith("converted ") and "cube.glb" in run.stdout, run.stdout
    with open(glb, "rb") as f:
        data = f.read()
    assert data[:4] == b"glTF" and int.from_bytes(data[8:12], "little") == len(data)

    check = subprocess.run(
        [node, os.path.join(top, "scene", "tests", "scripts", "validate_glb.cjs"), modules, glb],
        stdout=subprocess.PIPE, text=True, check=True)
    errors = json.loads(check.stdout)[glb]["errors"]
    assert errors == [], errors
