#!/usr/bin/python3
"""A hostile scene corpus for the scene converter, made from seeds.

Seeds are the repository's own scenes (the fixtures under scene/tests/data,
platform/fbx/tests/data and fuzz/corpus) and hand-made ones below. Each case
is a seed with mutations of the kinds that have broken conversions: numbers
replaced by NaN, infinities, huge, negative and denormal values; normals that
are zero, missing for some faces or not of unit length; material colours and
factors out of range; skins naming a joint twice; textures without texture
coordinates; cameras with impossible ranges; lines dropped, repeated, swapped
or cut. The same seed and case number always give the same files.

    scene_corpus.py OUT [--per-kind N] [--seed S] [--kinds obj,fbx-bin,...]
                        [--usdc-tool PATH]

Writes OUT/<kind>-<nnnn>/ holding the scene's files and case.json, in the
form of the hostile cases: family, source, deps ({file, role, reference}),
mem (the memory limit), note (what was done). Kinds: obj, fbx-bin,
fbx-ascii, glb, gltf, usda, usdc, usdz; usdc and usdz need --usdc-tool (the
fuzz target scene_corpus_usdc, which turns a text layer into a binary one).
"""
import argparse
import base64
import io
import json
import math
import os
import random
import re
import struct
import subprocess
import sys
import zipfile
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
MEM = 256 << 20

# Numbers that have broken conversions, as text (OBJ, MTL, FBX, usda) ...
HOSTILE_TEXT = ["nan", "NaN", "-nan", "inf", "-inf", "1e309", "-1e309", "1e38", "3.5e38", "-1e9", "1e9",
                "-1", "0", "-0", "1e-320", "2147483648", "-2147483648", "4294967295", "65536", "2", "255",
                "1.0000001", "0.5"]
# ... and as JSON numbers (glTF), where NaN and infinity cannot be written.
HOSTILE_JSON = [-1, 0, -0.0, 2, 255, 1e9, -1e9, 1e38, 3.4e38, -3.4e38, 1e-320, 65535, 65536, 4294967295,
                0.5, 1.0000001, 7]
HOSTILE_FLOATS = [math.nan, math.inf, -math.inf, 3.4e38, -3.4e38, 1e-40, 0.0, -1.0, 2.0, 1e9]


def png(size=2):
    """A small RGB PNG."""
    rows = b""
    for y in range(size):
        rows += b"\0" + b"".join(bytes((255 if (x + y) % 2 else 0, 128, 64)) for x in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def read(path):
    with open(os.path.join(ROOT, path), "rb") as f:
        return f.read()


# --- Text mutations -----------------------------------------------------------------

NUMBER = re.compile(rb"(?<![A-Za-z_#@0-9.])[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")


def mutate_numbers(rng, text, count):
    spans = [m.span() for m in NUMBER.finditer(text)]
    if not spans:
        return text, "no numbers"
    picks = sorted(rng.sample(spans, min(count, len(spans))), reverse=True)
    for start, end in picks:
        text = text[:start] + rng.choice(HOSTILE_TEXT).encode() + text[end:]
    return text, f"number swap x{len(picks)}"


def mutate_lines(rng, text):
    lines = text.split(b"\n")
    if len(lines) < 2:
        return text, "one line"
    kind = rng.randrange(4)
    i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
    if kind == 0:
        del lines[i]
        return b"\n".join(lines), f"line {i} dropped"
    if kind == 1:
        lines.insert(j, lines[i])
        return b"\n".join(lines), f"line {i} repeated at {j}"
    if kind == 2:
        lines[i], lines[j] = lines[j], lines[i]
        return b"\n".join(lines), f"line swap at {i}"
    cut = rng.randrange(len(text) // 2, len(text) + 1)
    return text[:cut], f"truncated to {cut} of {len(text)}"


def mutate_text(rng, text, keep_first_line=False, line_share=0.25):
    """Numbers swapped and lines moved; the first line (a format's magic) may be kept."""
    head = b""
    if keep_first_line and b"\n" in text:
        first, text = text.split(b"\n", 1)
        head = first + b"\n"
    notes = []
    for _ in range(rng.randrange(1, 4)):
        if rng.random() >= line_share:
            text, note = mutate_numbers(rng, text, rng.randrange(1, 6))
        else:
            text, note = mutate_lines(rng, text)
        notes.append(note)
    return head + text, "; ".join(notes)


# --- OBJ and MTL ---------------------------------------------------------------------

OBJ_SEEDS = [
    # One face with a normal, one without (the second face must not get a zero normal).
    (b"v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\nf 1 3 4\n", None),
    # Normals of every length, a zero one, a material with a texture and no UVs.
    (b"mtllib m.mtl\nv 0 0 0\nv 2 0 0\nv 2 2 0\nv 0 2 1\nvn 0 0 5\nvn 0 0 0\nvn 0.1 0 0\n"
     b"usemtl a\nf 1//1 2//2 3//3\nf 1//2 3//2 4//3\n",
     b"newmtl a\nKd 0.8 0.2 0.1\nKe 3 2 1\nNs 900\nNi 0.4\nd 1.5\nmap_Kd tex.png\nmap_Bump -bm 2 normal.png\n"),
    # Vertex colours outside [0, 1], UVs, two materials, a group without faces.
    (b"mtllib m.mtl\nv 0 0 0 2 -1 0.5\nv 1 0 0 0 1 0\nv 1 1 0 0 0 1\nv 0 1 0 1 1 1\nvt 0 0\nvt 1 0\nvt 1 1\n"
     b"vt 0 1\ng a\nusemtl a\nf 1/1 2/2 3/3\ng b\nusemtl b\nf 1/1 3/3 4/4\ng c\n",
     b"newmtl a\nKd 1 1 1\nmap_Kd tex.png\nPr 0.3\nPm 0.7\nnewmtl b\nKa 1 1 1\nKs 2 2 2\nPc 1.5\nPcr -1\n"),
    (read("platform/fbx/tests/data/blender/textured.obj"), read("platform/fbx/tests/data/blender/textured.mtl")),
    (read("platform/fbx/tests/data/assimp/textured.obj"), read("platform/fbx/tests/data/assimp/textured.mtl")),
]
for name in ("features", "hinted_textured"):
    obj, _, mtl = read(f"fuzz/corpus/scene_obj/{name}").partition(b"\n#MTL\n")
    OBJ_SEEDS.append((obj, mtl))


def obj_case(rng):
    obj, mtl = rng.choice(OBJ_SEEDS)
    notes = []
    target = rng.randrange(3) if mtl else 0
    if target in (0, 2):
        obj, note = mutate_text(rng, obj)
        notes.append("obj: " + note)
    if target in (1, 2):
        mtl, note = mutate_text(rng, mtl)
        notes.append("mtl: " + note)
    files = {"scene.obj": obj}
    deps = []
    libs = re.findall(rb"^mtllib\s+(\S+)", obj, re.M)
    if mtl is not None and libs:
        files["lib.mtl"] = mtl
        deps.append({"file": "lib.mtl", "role": "material_library", "reference": libs[0].decode("latin-1")})
        for k, ref in enumerate(sorted(set(re.findall(rb"^\s*(?:map_\w+|bump|disp|norm)\b.*?(\S+)\s*$", mtl, re.M)))):
            files[f"tex_{k}.png"] = png()
            deps.append({"file": f"tex_{k}.png", "role": "texture", "reference": ref.decode("latin-1")})
    return "obj", "scene.obj", files, deps, "; ".join(notes)


# --- FBX -------------------------------------------------------------------------------

BINARY_MAGIC = b"Kaydara FBX Binary  \x00\x1a\x00"
ARRAY_CODES = {"f": ("<f", 4), "d": ("<d", 8), "l": ("<q", 8), "i": ("<i", 4), "b": ("<?", 1)}
SCALAR_CODES = {"Y": "<h", "C": "<?", "I": "<i", "F": "<f", "D": "<d", "L": "<q"}


class FbxNode:
    def __init__(self, name, props=None, children=None):
        self.name, self.props, self.children = name, props or [], children or []


def parse_fbx_binary(data):
    version = struct.unpack_from("<I", data, 23)[0]
    wide = version >= 7500
    head = "<QQQ" if wide else "<III"
    head_size = struct.calcsize(head) + 1

    def node(at):
        end, nprops, _ = struct.unpack_from(head, data, at)
        if end == 0:
            return None, at + head_size
        name_len = data[at + head_size - 1]
        name = data[at + head_size:at + head_size + name_len].decode("latin-1")
        at += head_size + name_len
        props = []
        for _ in range(nprops):
            code = chr(data[at])
            at += 1
            if code in SCALAR_CODES:
                value = struct.unpack_from(SCALAR_CODES[code], data, at)[0]
                at += struct.calcsize(SCALAR_CODES[code])
                props.append((code, value))
            elif code in ARRAY_CODES:
                length, encoding, size = struct.unpack_from("<III", data, at)
                at += 12
                raw = data[at:at + size]
                at += size
                if encoding == 1:
                    raw = zlib.decompress(raw)
                fmt, width = ARRAY_CODES[code]
                props.append((code, list(struct.unpack_from("<%d%s" % (length, fmt[1]), raw))))
            else:  # S or R
                length = struct.unpack_from("<I", data, at)[0]
                props.append((code, data[at + 4:at + 4 + length]))
                at += 4 + length
        children = []
        while at < end:
            child, at = node(at)
            if child is None:
                break
            children.append(child)
        return FbxNode(name, props, children), end

    at, top = 27, []
    while at < len(data):
        n, at = node(at)
        if n is None:
            break
        top.append(n)
    return version, top, data[at:]


def write_fbx_binary(version, top, footer, rng):
    wide = version >= 7500
    head = "<QQQ" if wide else "<III"
    null = b"\0" * (struct.calcsize(head) + 1)
    out = bytearray(BINARY_MAGIC + struct.pack("<I", version))

    def prop(code, value):
        if code in SCALAR_CODES:
            return code.encode() + struct.pack(SCALAR_CODES[code], value)
        if code in ARRAY_CODES:
            fmt, _ = ARRAY_CODES[code]
            raw = struct.pack("<%d%s" % (len(value), fmt[1]), *value)
            encoding = 1 if rng.random() < 0.5 else 0
            payload = zlib.compress(raw) if encoding else raw
            return code.encode() + struct.pack("<III", len(value), encoding, len(payload)) + payload
        return code.encode() + struct.pack("<I", len(value)) + value

    def node(n):
        start = len(out)
        props = b"".join(prop(c, v) for c, v in n.props)
        name = n.name.encode("latin-1")
        out.extend(b"\0" * (struct.calcsize(head)) + bytes([len(name)]) + name + props)
        for c in n.children:
            node(c)
        if n.children or not n.props:
            out.extend(null)
        struct.pack_into(head, out, start, len(out), len(n.props), len(props))

    for n in top:
        node(n)
    out.extend(null)
    return bytes(out) + footer


def ascii_value(code, value):
    if code in ("S", "R"):
        text = value.decode("latin-1")
        if "\x00\x01" in text:
            name, cls = text.split("\x00\x01", 1)
            text = cls + "::" + name
        return '"' + text.replace('"', "'") + '"'
    if code == "C":
        return "T" if value else "F"
    if isinstance(value, float):
        return repr(value)
    return str(int(value))


def write_fbx_ascii(top):
    lines = ["; FBX 7.4.0 project file"]

    def node(n, depth):
        pad = "\t" * depth
        arrays = [v for c, v in n.props if c in ARRAY_CODES]
        if arrays:
            values = arrays[0]
            body = ",".join(ascii_value("D" if isinstance(x, float) else "I", x) for x in values)
            lines.append(f"{pad}{n.name}: *{len(values)} {{")
            lines.append(f"{pad}\ta: {body}")
            lines.append(f"{pad}}}")
            return
        props = ", ".join(ascii_value(c, v) for c, v in n.props if c != "R")
        if n.children:
            lines.append(f"{pad}{n.name}: {props} {{")
            for c in n.children:
                node(c, depth + 1)
            lines.append(f"{pad}}}")
        else:
            lines.append(f"{pad}{n.name}: {props}")

    for n in top:
        node(n, 0)
    return ("\n".join(lines) + "\n").encode("latin-1")


def fbx_nodes(top):
    stack = list(top)
    while stack:
        n = stack.pop()
        yield n
        stack.extend(n.children)


FBX_TARGETS = ["Normals", "Vertices", "UV", "Weights", "Transform", "TransformLink", "Colors", "Tangents",
               "Binormals", "KeyValueFloat", "KeyTime", "PolygonVertexIndex", "Indexes", "UVIndex",
               "NormalsIndex"]


def mutate_fbx_tree(rng, top):
    notes = []
    nodes = list(fbx_nodes(top))
    arrays = [n for n in nodes if n.name in FBX_TARGETS and n.props and n.props[0][0] in ARRAY_CODES and n.props[0][1]]
    props = [n for n in nodes if n.name == "P" and len(n.props) > 4 and
             any(c in ("D", "F", "I") for c, _ in n.props[4:])]
    for _ in range(rng.randrange(1, 4)):
        choice = rng.random()
        if arrays and choice < 0.6:
            n = rng.choice(arrays)
            code, values = n.props[0]
            how = rng.randrange(3)
            if how == 0 and n.name == "Normals":  # zero normals
                start = 3 * rng.randrange(max(1, len(values) // 3))
                for k in range(start, min(start + 3 * rng.randrange(1, 4), len(values))):
                    values[k] = 0.0 if code in "fd" else 0
                notes.append("Normals zeroed")
            else:
                for _ in range(rng.randrange(1, 5)):
                    k = rng.randrange(len(values))
                    if code in "fd":
                        values[k] = rng.choice(HOSTILE_FLOATS)
                    elif code in "il":
                        values[k] = rng.choice([-1, 0, 1, 2, values[k] * 2 + 1, -(values[k] + 1), 2**31 - 1])
                notes.append(f"{n.name} NaN/Inf/huge")
        elif props and choice < 0.9:
            n = rng.choice(props)
            k = rng.choice([i for i in range(4, len(n.props)) if n.props[i][0] in ("D", "F", "I")])
            code = n.props[k][0]
            value = rng.choice(HOSTILE_FLOATS) if code in ("D", "F") else rng.choice([-1, 2, 2**31 - 1])
            n.props[k] = (code, value)
            notes.append(f"P {n.props[0][1].decode('latin-1', 'replace')} = {value}")
        elif nodes:
            parent = rng.choice([n for n in nodes if n.children] or nodes)
            if parent.children:
                i = rng.randrange(len(parent.children))
                if rng.random() < 0.5:
                    parent.children.insert(rng.randrange(len(parent.children) + 1), parent.children[i])
                    notes.append(f"{parent.children[i].name} repeated")
                else:
                    notes.append(f"{parent.children[i].name} dropped")
                    del parent.children[i]
    return "; ".join(notes)


FBX_BINARY_SEEDS = ["platform/fbx/tests/data/blender/textured.fbx", "platform/fbx/tests/data/blender/skinned.fbx",
                    "platform/fbx/tests/data/blender/camera_light.fbx",
                    "platform/fbx/tests/data/assimp/skinned_assimp.fbx",
                    "platform/fbx/tests/data/assimp/textured_assimp.fbx", "fuzz/corpus/scene_fbx/quad_64bit_records"]
FBX_ASCII_SEEDS = ["platform/fbx/tests/data/hand/lod_visibility.fbx", "platform/fbx/tests/data/hand/two_skins.fbx",
                   "platform/fbx/tests/data/hand/uv_transform.fbx", "fuzz/corpus/fbx_ascii/version6_records.fbx",
                   "fuzz/corpus/fbx_ascii/version6_takes.fbx"]


def fbx_texture_deps(data, files):
    deps = []
    for k, ref in enumerate(sorted(set(re.findall(rb"[\w./\\-]+\.(?:png|jpg|jpeg|tga|PNG|JPG)", data)))[:4]):
        files[f"tex_{k}.png"] = png()
        deps.append({"file": f"tex_{k}.png", "role": "texture", "reference": ref.decode("latin-1")})
    return deps


def fbx_case(rng, binary):
    source = rng.choice(FBX_BINARY_SEEDS + ([] if binary else FBX_ASCII_SEEDS))
    data = read(source)
    seed = os.path.basename(source)
    if data.startswith(BINARY_MAGIC):
        version, top, footer = parse_fbx_binary(data)
        note = mutate_fbx_tree(rng, top)
        data = write_fbx_binary(version, top, footer, rng) if binary else write_fbx_ascii(top)
    else:
        data, note = mutate_text(rng, data)
    files = {"scene.fbx": data}
    deps = fbx_texture_deps(data, files)
    return "fbx", "scene.fbx", files, deps, f"{seed}: {note}"


# --- glTF and GLB ----------------------------------------------------------------------

GLTF_SEEDS = ["scene/tests/data/gltf/figure.glb", "scene/tests/data/gltf/figure_quantized.glb",
              "scene/tests/data/gltf/figure_meshopt.glb", "scene/tests/data/gltf/pebbles.glb",
              "scene/tests/data/gltf/pebbles_instanced.glb", "scene/tests/data/gltf/grid_meshopt_v1.glb",
              "fuzz/corpus/scene_glb/triangle.glb", "fuzz/corpus/scene_glb/animated_camera.glb",
              "fuzz/corpus/scene_glb/instanced_meshopt", "fuzz/corpus/scene_glb/skinned_meshopt"]
COMPONENT = {5120: ("b", 1), 5121: ("B", 1), 5122: ("h", 2), 5123: ("H", 2), 5125: ("I", 4), 5126: ("f", 4)}
WIDTH = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT2": 4, "MAT3": 9, "MAT4": 16}


def parse_glb(data):
    json_len = struct.unpack_from("<I", data, 12)[0]
    doc = json.loads(data[20:20 + json_len])
    at = 20 + json_len
    bin_chunk = bytearray()
    if at + 8 <= len(data):
        bin_len = struct.unpack_from("<I", data, at)[0]
        bin_chunk = bytearray(data[at + 8:at + 8 + bin_len])
    return doc, bin_chunk


def write_glb(doc, bin_chunk):
    text = json.dumps(doc, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    bin_chunk = bytes(bin_chunk) + b"\0" * (-len(bin_chunk) % 4)
    out = struct.pack("<4sII", b"glTF", 2, 28 + len(text) + len(bin_chunk))
    out += struct.pack("<I4s", len(text), b"JSON") + text + struct.pack("<I4s", len(bin_chunk), b"BIN\0") + bin_chunk
    return out


def json_leaves(value, path=()):
    if isinstance(value, dict):
        for k, v in value.items():
            yield from json_leaves(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from json_leaves(v, path + (i,))
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        yield path


def set_path(doc, path, value):
    for k in path[:-1]:
        doc = doc[k]
    doc[path[-1]] = value


def attribute_accessors(doc, name):
    out = []
    for mesh in doc.get("meshes", []):
        for p in mesh.get("primitives", []):
            if name in p.get("attributes", {}):
                out.append(p["attributes"][name])
    return out


def mutate_accessor_data(rng, doc, bin_chunk, accessor_index, how):
    """Overwrites elements of a float accessor in a plain view of the BIN chunk.

    An earlier mutation may have broken the indices, counts and offsets this
    follows: then nothing is written."""
    try:
        return overwrite_accessor_data(rng, doc, bin_chunk, accessor_index, how)
    except (TypeError, IndexError, KeyError, ValueError, struct.error):
        return False


def overwrite_accessor_data(rng, doc, bin_chunk, accessor_index, how):
    acc = doc["accessors"][accessor_index]
    if acc.get("componentType") != 5126 or "bufferView" not in acc or "sparse" in acc:
        return False
    view = doc["bufferViews"][acc["bufferView"]]
    if view.get("buffer", 0) != 0 or "extensions" in view:
        return False
    width = WIDTH.get(acc.get("type"), 1)
    stride = view.get("byteStride", 4 * width)
    base = view.get("byteOffset", 0) + acc.get("byteOffset", 0)
    for _ in range(rng.randrange(1, 4)):
        element = rng.randrange(acc["count"])
        at = base + element * stride
        if at < 0 or at + 4 * width > len(bin_chunk):
            return False
        values = [how(rng) for _ in range(width)]
        struct.pack_into("<%df" % width, bin_chunk, at, *values)
    return True


def mutate_gltf(rng, doc, bin_chunk):
    kind = rng.randrange(9)
    if kind == 0:
        leaves = list(json_leaves(doc))
        picks = rng.sample(leaves, min(len(leaves), rng.randrange(1, 4)))
        for path in picks:
            set_path(doc, path, rng.choice(HOSTILE_JSON))
        return "JSON numbers: " + ", ".join("/".join(map(str, p)) for p in picks)
    if kind == 1 and doc.get("materials"):
        m = rng.choice(doc["materials"])
        pbr = m.setdefault("pbrMetallicRoughness", {})
        key = rng.choice(["baseColorFactor", "metallicFactor", "roughnessFactor", "emissiveFactor", "alphaCutoff"])
        value = rng.choice(HOSTILE_JSON)
        if key == "baseColorFactor":
            pbr[key] = [value, 0.5, 1, 1]
        elif key == "emissiveFactor":
            m[key] = [value, 2, 0]
        elif key == "alphaCutoff":
            m[key], m["alphaMode"] = value, "MASK"
        else:
            pbr[key] = value
        return f"material {key} = {value}"
    if kind == 2 and doc.get("skins"):
        skin = rng.choice(doc["skins"])
        if len(skin.get("joints", [])) >= 2:
            i, j = rng.sample(range(len(skin["joints"])), 2)
            skin["joints"][j] = skin["joints"][i]
            return "skin names a joint twice"
    if kind == 3 and doc.get("meshes"):
        p = rng.choice(rng.choice(doc["meshes"])["primitives"])
        attrs = p.get("attributes", {})
        if "TEXCOORD_0" in attrs and rng.random() < 0.5:
            del attrs["TEXCOORD_0"]
            return "TEXCOORD_0 removed"
        if doc.get("materials"):
            m = rng.choice(doc["materials"])
            m.setdefault("pbrMetallicRoughness", {})["baseColorTexture"] = {"index": 0, "texCoord": rng.randrange(4)}
            if "textures" not in doc:
                doc["textures"] = [{"source": 0}]
                doc["images"] = [{"uri": "data:image/png;base64," + base64.b64encode(png()).decode()}]
            return "texture on a texCoord the primitive may lack"
    if kind == 4 and doc.get("nodes"):
        n = rng.choice(doc["nodes"])
        key = rng.choice(["translation", "rotation", "scale"])
        size = 4 if key == "rotation" else 3
        n.pop("matrix", None)
        n[key] = [rng.choice(HOSTILE_JSON) for _ in range(size)]
        return f"node {key}"
    if kind == 5 and doc.get("cameras"):
        c = rng.choice(doc["cameras"])
        body = c.get(c.get("type", "perspective"), {})
        if body:
            key = rng.choice(list(body))
            body[key] = rng.choice(HOSTILE_JSON)
            return f"camera {key}"
    if kind == 6 and doc.get("accessors"):
        targets = attribute_accessors(doc, "NORMAL")
        zero = rng.random() < 0.5
        if targets and mutate_accessor_data(rng, doc, bin_chunk, rng.choice(targets),
                                            (lambda r: 0.0) if zero else (lambda r: r.choice(HOSTILE_FLOATS))):
            return "NORMAL zeroed" if zero else "NORMAL NaN/Inf/huge"
    if kind == 7 and doc.get("accessors"):
        name = rng.choice(["POSITION", "TEXCOORD_0", "WEIGHTS_0", "COLOR_0", "TANGENT"])
        targets = attribute_accessors(doc, name)
        if targets and mutate_accessor_data(rng, doc, bin_chunk, rng.choice(targets),
                                            lambda r: r.choice(HOSTILE_FLOATS)):
            return f"{name} NaN/Inf/huge"
    if kind == 8 and doc.get("animations"):
        a = rng.choice(doc["animations"])
        s = rng.choice(a["samplers"])
        target = rng.choice(["input", "output"])
        if mutate_accessor_data(rng, doc, bin_chunk, s[target], lambda r: r.choice(HOSTILE_FLOATS + [0.0, 0.0])):
            return f"animation {target} NaN/Inf/equal"
    leaves = list(json_leaves(doc))
    path = rng.choice(leaves)
    set_path(doc, path, rng.choice(HOSTILE_JSON))
    return "JSON number: " + "/".join(map(str, path))


def gltf_case(rng, binary):
    source = rng.choice(GLTF_SEEDS)
    doc, bin_chunk = parse_glb(read(source))
    notes = [mutate_gltf(rng, doc, bin_chunk) for _ in range(rng.randrange(1, 3))]
    note = os.path.basename(source) + ": " + "; ".join(notes)
    if binary:
        return "gltf", "scene.glb", {"scene.glb": write_glb(doc, bin_chunk)}, [], note
    if doc.get("buffers") and "uri" not in doc["buffers"][0]:
        doc["buffers"][0]["uri"] = "scene.bin"
    files = {"scene.gltf": json.dumps(doc).encode(), "scene.bin": bytes(bin_chunk)}
    return "gltf", "scene.gltf", files, [{"file": "scene.bin", "role": "buffer", "reference": "scene.bin"}], note


# --- USD --------------------------------------------------------------------------------

USD_SEEDS = [
    b'''#usda 1.0
(
    defaultPrim = "World"
    metersPerUnit = 1
    upAxis = "Y"
)
def Xform "World"
{
    def Mesh "Box" (prepend apiSchemas = ["MaterialBindingAPI"])
    {
        int[] faceVertexCounts = [4, 4, 3]
        int[] faceVertexIndices = [0, 1, 2, 3, 1, 4, 5, 2, 3, 2, 5]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0), (2, 1, 0)]
        normal3f[] normals = [(0, 0, 1), (0, 0, 2), (0, 0, 0), (0, 0, 1), (0, 0, 1), (0.2, 0, 1)] (
            interpolation = "vertex"
        )
        texCoord2f[] primvars:st = [(0, 0), (1, 0), (1, 1), (0, 1), (2, 0), (2, 1)] (
            interpolation = "vertex"
        )
        color3f[] primvars:displayColor = [(1, 0.5, 2)]
        uniform token subdivisionScheme = "none"
        rel material:binding = </World/Looks/Paint>
    }
    def Scope "Looks"
    {
        def Material "Paint"
        {
            token outputs:surface.connect = </World/Looks/Paint/Surface.outputs:surface>
            def Shader "Surface"
            {
                uniform token info:id = "UsdPreviewSurface"
                color3f inputs:diffuseColor.connect = </World/Looks/Paint/Tex.outputs:rgb>
                color3f inputs:emissiveColor = (4, 2, 0.5)
                float inputs:metallic = 0.25
                float inputs:roughness = 0.75
                float inputs:opacity = 0.5
                float inputs:ior = 1.45
                float inputs:clearcoat = 0.5
                token outputs:surface
            }
            def Shader "Tex"
            {
                uniform token info:id = "UsdUVTexture"
                asset inputs:file = @tex.png@
                float2 inputs:st.connect = </World/Looks/Paint/Reader.outputs:result>
                float4 inputs:scale = (1, 1, 1, 1)
                float3 outputs:rgb
            }
            def Shader "Reader"
            {
                uniform token info:id = "UsdPrimvarReader_float2"
                token inputs:varname = "st"
                float2 outputs:result
            }
        }
    }
    def Camera "Cam"
    {
        float focalLength = 35
        float horizontalAperture = 36
        float verticalAperture = 24
        float2 clippingRange = (0.1, 1000)
        double3 xformOp:translate = (0, 1, 5)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }
}
''',
    b'''#usda 1.0
(
    defaultPrim = "World"
    timeCodesPerSecond = 24
    startTimeCode = 0
    endTimeCode = 24
)
def Xform "World"
{
    def PointInstancer "Field"
    {
        point3f[] positions = [(0, 0, 0), (2, 0, 0), (4, 0, 0), (0, 0, 2)]
        quath[] orientations = [(1, 0, 0, 0), (0.7071, 0, 0.7071, 0), (0, 0, 0, 0), (1, 0, 0, 0)]
        float3[] scales = [(1, 1, 1), (2, 2, 2), (1, 1, 1), (0.5, 0.5, 0.5)]
        int[] protoIndices = [0, 1, 0, 1]
        rel prototypes = [</World/Field/Protos/A>, </World/Field/Protos/B>]
        def Scope "Protos"
        {
            def Mesh "A"
            {
                int[] faceVertexCounts = [3]
                int[] faceVertexIndices = [0, 1, 2]
                point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
            }
            def Cube "B"
            {
                double size = 0.5
            }
        }
    }
    def Xform "Spinner"
    {
        double3 xformOp:translate.timeSamples = { -12: (0, 0, 0), 0: (0, 0, 0), 12: (1, 2, 3), 24: (1, 2, 3) }
        float3 xformOp:rotateXYZ.timeSamples = { 0: (0, 0, 0), 24: (0, 360, 0) }
        uniform token[] xformOpOrder = ["xformOp:translate", "xformOp:rotateXYZ"]
        def Mesh "Fan"
        {
            int[] faceVertexCounts = [5]
            int[] faceVertexIndices = [0, 1, 2, 3, 4]
            point3f[] points = [(0, 0, 0), (1, 0, 0), (1.5, 1, 0), (0.5, 2, 0), (-0.5, 1, 0)]
            normal3f[] normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1)] (
                interpolation = "faceVarying"
            )
            color3f[] primvars:displayColor = [(0.2, 0.4, 0.6), (1, 1, 1), (0, 0, 0), (3, 3, 3), (0.5, 0.5, 0.5)] (
                interpolation = "vertex"
            )
        }
    }
}
''',
]
for name in ("85df731852edc096a63810742e5b7fb70514aaad", "b36b7f0809b123b61dc579e5cc669c7d43c08419",
             "5b3343a9d280dfab0368bc782c96a23d36eb7f58"):
    USD_SEEDS.append(read(f"fuzz/corpus/scene_usd_import/{name}")[1:])


def usdc_of(text, tool):
    run = subprocess.run([tool], input=text, capture_output=True)
    return run.stdout if run.returncode == 0 else None


def usdz_of(entries):
    """A package of stored entries, each one's data on a 64-byte boundary."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
            header = 30 + len(name.encode())
            pad = -(out.tell() + header + 4) % 64
            info.extra = struct.pack("<HH", 0x1986, pad) + b"\0" * pad
            z.writestr(info, data)
    return out.getvalue()


def usd_case(rng, form, tool):
    seed = rng.randrange(len(USD_SEEDS))
    for _ in range(20):
        text, note = mutate_text(rng, USD_SEEDS[seed], keep_first_line=True, line_share=0.1)
        textures = sorted(set(re.findall(rb"@([^@]+\.png)@", text)))
        if form == "usda":
            # Most cases parse, so that the conversion behind the parser runs.
            if tool and rng.random() < 0.7 and usdc_of(text, tool) is None:
                continue
            files = {"scene.usda": text}
            source = "scene.usda"
        else:
            layer = usdc_of(text, tool)
            if layer is None:
                continue  # a text the layer parser refuses has no binary form
            if form == "usdc":
                files, source = {"scene.usdc": layer}, "scene.usdc"
            else:
                inner = rng.choice([("scene.usdc", layer), ("scene.usda", text)])
                entries = [inner] + [(t.decode("latin-1"), png()) for t in textures]
                files, source = {"scene.usdz": usdz_of(entries)}, "scene.usdz"
                textures = []
        deps = []
        for k, t in enumerate(textures):
            files[f"tex_{k}.png"] = png()
            deps.append({"file": f"tex_{k}.png", "role": "texture", "reference": t.decode("latin-1")})
        return "usd", source, files, deps, f"seed {seed}: {note}"
    return None


# --- Main --------------------------------------------------------------------------------

KINDS = ["obj", "fbx-bin", "fbx-ascii", "glb", "gltf", "usda", "usdc", "usdz"]


def make_case(kind, rng, tool):
    if kind == "obj":
        return obj_case(rng)
    if kind in ("fbx-bin", "fbx-ascii"):
        return fbx_case(rng, kind == "fbx-bin")
    if kind in ("glb", "gltf"):
        return gltf_case(rng, kind == "glb")
    return usd_case(rng, kind, tool)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--per-kind", type=int, default=300)
    parser.add_argument("--seed", type=int, default=56)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--usdc-tool")
    args = parser.parse_args()
    kinds = [k for k in args.kinds.split(",") if k]
    for kind in kinds:
        if kind not in KINDS:
            sys.exit(f"unknown kind {kind}")
        if kind in ("usdc", "usdz") and not args.usdc_tool:
            sys.exit(f"{kind} needs --usdc-tool")
    made = 0
    for kind in kinds:
        for i in range(args.per_kind):
            rng = random.Random(f"{args.seed}/{kind}/{i}")
            case = make_case(kind, rng, args.usdc_tool)
            if case is None:
                continue
            family, source, files, deps, note = case
            folder = os.path.join(args.out, f"{kind}-{i:04d}")
            os.makedirs(folder, exist_ok=True)
            for name, data in files.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            with open(os.path.join(folder, "case.json"), "w") as f:
                json.dump({"family": family, "group": kind, "source": source, "deps": deps, "mem": MEM,
                           "note": note, "kind": "generated"}, f)
            made += 1
    print(f"{made} cases")


if __name__ == "__main__":
    main()
