#!/bin/sh
# Remakes the glTF fixtures in scene/tests/data/gltf: Blender's exports, then
# Debian's gltfpack for the quantised, meshopt-compressed and instanced
# variants. By hand only; CI reads the committed files.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
out="$root/scene/tests/data/gltf"
blender -b --factory-startup --python-exit-code 1 --python "$root/scene/tests/scripts/make_gltf_fixtures.py" -- "$out"
cd "$out"
gltfpack -i figure.glb -o figure_quantized.glb
gltfpack -i figure.glb -o figure_meshopt.glb -cc
gltfpack -i pebbles.glb -o pebbles_instanced.glb -cc -mi
node "$root/scene/tests/scripts/make_meshopt_v1_fixture.mjs" "$root/testing/oracles/node_modules" grid_meshopt_v1.glb
