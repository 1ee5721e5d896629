# Makes the real-world glTF fixtures under scene/tests/data/gltf/ with
# Blender's exporter: a skinned, shape-keyed, animated figure with two UV
# sets and a textured material, a camera, and a row of linked copies of one
# mesh. Run headless, once, by hand (CI reads the committed files):
#   blender -b --factory-startup --python-exit-code 1 \
#     --python scene/tests/scripts/make_gltf_fixtures.py -- scene/tests/data/gltf
# then, for the compressed variants, see make_gltf_fixtures.sh.
import math
import os
import struct
import sys
import tempfile
import zlib

import bpy

out = sys.argv[sys.argv.index("--") + 1]
os.makedirs(out, exist_ok=True)

bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.frame_start, scene.frame_end = 1, 24


def png(path, size=8):
    """A small RGB checker written as a PNG by hand."""
    rows = b""
    for y in range(size):
        rows += b"\0" + b"".join(bytes((255, 64, 0) if (x + y) % 2 else (0, 96, 255)) for x in range(size))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


texture_path = os.path.join(tempfile.mkdtemp(), "checker.png")
png(texture_path)

# A column of 3 x 4 quads, two bones along it.
bpy.ops.mesh.primitive_cylinder_add(vertices=8, radius=0.3, depth=2, location=(0, 0, 1))
body = bpy.context.active_object
body.name = "Body"
bpy.ops.object.mode_set(mode="EDIT")
bpy.ops.mesh.subdivide(number_cuts=2)
bpy.ops.object.mode_set(mode="OBJECT")
body.data.uv_layers.new(name="UVMap")
second = body.data.uv_layers.new(name="Lightmap")
for i, loop in enumerate(second.data):
    loop.uv = (0.5 + 0.5 * math.cos(i), 0.5 + 0.5 * math.sin(i))

material = bpy.data.materials.new("Checker")
material.use_nodes = True
bsdf = material.node_tree.nodes["Principled BSDF"]
image_node = material.node_tree.nodes.new("ShaderNodeTexImage")
image_node.image = bpy.data.images.load(texture_path)
material.node_tree.links.new(image_node.outputs["Color"], bsdf.inputs["Base Color"])
body.data.materials.append(material)

# Shape keys: a bulge, animated.
body.shape_key_add(name="Basis")
bulge = body.shape_key_add(name="Bulge")
for v in bulge.data:
    if 0.5 < v.co.z < 1.5:
        v.co.x *= 1.5
        v.co.y *= 1.5
bulge.value = 0.0
bulge.keyframe_insert("value", frame=1)
bulge.value = 1.0
bulge.keyframe_insert("value", frame=24)

bpy.ops.object.armature_add(location=(0, 0, 0))
rig = bpy.context.active_object
rig.name = "Rig"
bpy.ops.object.mode_set(mode="EDIT")
lower = rig.data.edit_bones[0]
lower.name, lower.head, lower.tail = "Lower", (0, 0, 0), (0, 0, 1)
upper = rig.data.edit_bones.new("Upper")
upper.head, upper.tail, upper.parent = (0, 0, 1), (0, 0, 2), lower
bpy.ops.object.mode_set(mode="OBJECT")
bpy.ops.object.select_all(action="DESELECT")
body.select_set(True)
rig.select_set(True)
bpy.context.view_layer.objects.active = rig
bpy.ops.object.parent_set(type="ARMATURE_AUTO")
bpy.ops.object.mode_set(mode="POSE")
bone = rig.pose.bones["Upper"]
bone.rotation_mode = "XYZ"
bone.rotation_euler = (0, 0, 0)
bone.keyframe_insert("rotation_euler", frame=1)
bone.rotation_euler = (0.6, 0, 0)
bone.keyframe_insert("rotation_euler", frame=24)
bpy.ops.object.mode_set(mode="OBJECT")
rig.location = (0, 0, 0)
rig.keyframe_insert("location", frame=1)
rig.location = (1, 0, 0)
rig.keyframe_insert("location", frame=24)

bpy.ops.object.camera_add(location=(0, -6, 1.5), rotation=(math.radians(85), 0, 0))
bpy.context.active_object.name = "Camera"

bpy.ops.object.select_all(action="SELECT")
bpy.ops.export_scene.gltf(filepath=os.path.join(out, "figure.glb"), export_format="GLB",
                          export_animations=True, export_skins=True, export_morph=True, export_cameras=True)
bpy.ops.export_scene.gltf(filepath=os.path.join(out, "figure_external.gltf"), export_format="GLTF_SEPARATE",
                          export_animations=True, export_skins=True, export_morph=True, export_cameras=True)

# Linked copies of one mesh, for the instanced variant.
bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.mesh.primitive_ico_sphere_add(subdivisions=2, radius=0.4, location=(0, 0, 0))
first = bpy.context.active_object
first.name = "Pebble0"
for i in range(1, 8):
    copy = first.copy()
    copy.name = f"Pebble{i}"
    copy.location = (i % 4, i // 4, 0)
    copy.rotation_euler = (0, 0, 0.3 * i)
    bpy.context.scene.collection.objects.link(copy)
bpy.ops.object.select_all(action="SELECT")
bpy.ops.export_scene.gltf(filepath=os.path.join(out, "pebbles.glb"), export_format="GLB")
