# Makes the Blender fixtures of the FBX/OBJ loader tests and the values the
# tests compare against (expected.json), in Blender's own space (Z up,
# metres). Run from this folder:
#   blender --background --factory-startup --python make_fixtures.py -- .
import json
import math
import os
import sys

import bpy

out = os.path.abspath(sys.argv[sys.argv.index("--") + 1])
expected = {}


def reset(fps):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.context.scene.render.fps = fps
    bpy.context.scene.unit_settings.scale_length = 1.0


def mat4(m):
    return [[m[r][c] for c in range(4)] for r in range(4)]


def export_fbx(name, **kw):
    bpy.ops.export_scene.fbx(filepath=os.path.join(out, name), axis_forward="-Z", axis_up="Y", **kw)


def world_vertices(obj):
    return [list(obj.matrix_world @ v.co) for v in obj.data.vertices]


# 1. A textured cube under a rotated empty, with an embedded texture.
reset(24)
img = bpy.data.images.new("checker", 4, 4)
px = []
for i in range(16):
    on = (i + i // 4) % 2
    px += [1.0, 0.2 * on, 0.1, 1.0]
img.pixels = px
img.filepath_raw = os.path.join(out, "checker.png")
img.file_format = "PNG"
img.save()
img.pack()
mat = bpy.data.materials.new("Checker")
mat.use_nodes = True
bsdf = mat.node_tree.nodes["Principled BSDF"]
bsdf.inputs["Roughness"].default_value = 0.25
bsdf.inputs["Metallic"].default_value = 0.5
tex = mat.node_tree.nodes.new("ShaderNodeTexImage")
tex.image = img
mat.node_tree.links.new(tex.outputs["Color"], bsdf.inputs["Base Color"])
pivot = bpy.data.objects.new("Pivot", None)
bpy.context.collection.objects.link(pivot)
pivot.location = (0.0, 0.0, 1.0)
pivot.rotation_euler = (0.0, 0.0, 0.5)
bpy.ops.mesh.primitive_cube_add(size=2, location=(1, 2, 3), rotation=(0.3, 0.2, 0.1))
cube = bpy.context.object
cube.name = "Cube"
cube.data.name = "CubeMesh"
cube.scale = (1.0, 2.0, 0.5)
cube.data.materials.append(mat)
cube.parent = pivot
bpy.context.view_layer.update()
export_fbx("textured.fbx", embed_textures=True, path_mode="COPY", bake_anim=False)
expected["textured"] = {
    "world": {o.name: mat4(o.matrix_world) for o in (pivot, cube)},
    "vertices": world_vertices(cube),
    "roughness": 0.25,
    "metallic": 0.5,
}
bpy.ops.wm.obj_export(filepath=os.path.join(out, "textured.obj"), export_materials=True,
                      forward_axis="NEGATIVE_Z", up_axis="Y", path_mode="RELATIVE")
os.remove(os.path.join(out, "checker.png"))

# 2. A skinned column with three bones, a shape key and an animation.
reset(30)
arm_data = bpy.data.armatures.new("Rig")
arm = bpy.data.objects.new("Rig", arm_data)
bpy.context.collection.objects.link(arm)
bpy.context.view_layer.objects.active = arm
bpy.ops.object.mode_set(mode="EDIT")
names = ["Root", "Mid", "Tip"]
prev = None
for i, n in enumerate(names):
    b = arm_data.edit_bones.new(n)
    b.head = (0, 0, i)
    b.tail = (0, 0, i + 1)
    if prev:
        b.parent = prev
        b.use_connect = True
    prev = b
bpy.ops.object.mode_set(mode="OBJECT")
rings = 7
verts, faces = [], []
for r in range(rings):
    z = 3.0 * r / (rings - 1)
    for k in range(6):
        a = 2 * math.pi * k / 6
        verts.append((0.3 * math.cos(a), 0.3 * math.sin(a), z))
for r in range(rings - 1):
    for k in range(6):
        a, b = r * 6 + k, r * 6 + (k + 1) % 6
        faces.append((a, b, b + 6, a + 6))
me = bpy.data.meshes.new("ColumnMesh")
me.from_pydata(verts, [], faces)
col = bpy.data.objects.new("Column", me)
bpy.context.collection.objects.link(col)
weights = {}
for n in names:
    col.vertex_groups.new(name=n)
for i, v in enumerate(verts):
    z = v[2]
    w = {}
    for j, n in enumerate(names):
        d = abs(z - (j + 0.5))
        if d < 1.0:
            w[n] = 1.0 - d
    s = sum(w.values())
    for n, x in w.items():
        col.vertex_groups[n].add([i], x / s, "REPLACE")
    weights[i] = {n: x / s for n, x in w.items()}
col.parent = arm
mod = col.modifiers.new("Armature", "ARMATURE")
mod.object = arm
col.shape_key_add(name="Basis")
bulge = col.shape_key_add(name="Bulge")
for i in range(18, 24):
    x, y, z = verts[i]
    bulge.data[i].co = (x * 2.0, y * 2.0, z)
bulge.value = 0.25
scene = bpy.context.scene
scene.frame_start, scene.frame_end = 1, 21
pb = arm.pose.bones["Mid"]
pb.rotation_mode = "XYZ"
pb.rotation_euler = (0, 0, 0)
pb.keyframe_insert("rotation_euler", frame=1)
pb.rotation_euler = (0.8, 0, 0)
pb.keyframe_insert("rotation_euler", frame=21)
bulge.value = 0.0
bulge.keyframe_insert("value", frame=1)
bulge.value = 1.0
bulge.keyframe_insert("value", frame=21)
frames = {}
for f in (1, 11, 21):
    scene.frame_set(f)
    frames[f] = {n: mat4(arm.matrix_world @ arm.pose.bones[n].matrix) for n in names}
scene.frame_set(1)
bulge.value = 0.25
export_fbx("skinned.fbx", add_leaf_bones=False, bake_anim=True, bake_anim_use_all_actions=False,
           bake_anim_use_nla_strips=False, bake_anim_simplify_factor=0.0)
expected["skinned"] = {
    "weights": weights,
    "bulge": {i: [verts[i][0], verts[i][1], 0.0] for i in range(18, 24)},
    "frames": frames,
    "fps": 30,
    "rest_vertices": [list(col.matrix_world @ __import__("mathutils").Vector(v)) for v in verts],
}

# 3. A camera, a light and a plane.
reset(25)
bpy.ops.mesh.primitive_plane_add(size=4, location=(0, 0, 0))
bpy.ops.object.camera_add(location=(6, -6, 4))
cam = bpy.context.object
cam.name = "Shot"
cam.data.lens = 35.0
cam.data.sensor_width = 36.0
cam.data.sensor_fit = "HORIZONTAL"
cam.data.clip_start = 0.5
cam.data.clip_end = 80.0
direction = -cam.location
cam.rotation_euler = direction.to_track_quat("-Z", "Y").to_euler()
bpy.ops.object.light_add(type="POINT", location=(2, 3, 5))
bpy.context.object.name = "Lamp"
bpy.context.scene.camera = cam
bpy.context.scene.render.resolution_x = 1600
bpy.context.scene.render.resolution_y = 900
bpy.context.view_layer.update()
export_fbx("camera_light.fbx", bake_anim=False)
expected["camera_light"] = {"camera_world": mat4(cam.matrix_world), "lens": 35.0, "near": 0.5, "far": 80.0}

with open(os.path.join(out, "expected.json"), "w") as f:
    json.dump(expected, f, indent=1, sort_keys=True)
