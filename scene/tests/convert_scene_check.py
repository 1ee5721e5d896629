"""Runs scripts/convert-scene on the committed sample, as the README's main
job does, and checks that it leaves a report line whose outcome agrees with
the script's exit status (0 exactly when the scene was converted)."""
import json
import os
import subprocess
import sys
import tempfile

top, = sys.argv[1:]
with tempfile.TemporaryDirectory() as out:
    env = dict(os.environ, ROVUVIROD_OUT=out)
    run = subprocess.run([os.path.join(top, "scripts", "convert-scene")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout)
    with open(os.path.join(out, "scene", "cube.report.json")) as f:
        lines = f.read().splitlines()
    assert len(lines) == 1, lines
    report = json.loads(lines[0])
    converted = report["outcome"] in ("ok", "partial")
    assert (run.returncode == 0) == converted, (run.returncode, report["outcome"])
    glb = os.path.join(out, "scene", "cube.glb")
    if converted:
        assert "converted: the GLB is " + glb in run.stdout
        with open(glb, "rb") as f:
            assert f.read(4) == b"glTF"
    else:
        assert "not converted" in run.stdout
        assert os.path.getsize(glb) == 0
