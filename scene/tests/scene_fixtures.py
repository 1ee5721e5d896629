"""Small scenes written by the tests that run the converter through its
wrapper and the README's commands: a textured glTF quad with an external
buffer, the same quad as OBJ with its MTL library, a textured USD triangle."""
import json
import struct
import zlib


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


def quad_buffer():
    """The bytes of the glTF quad's buffer."""
    blob = b"".join(struct.pack("<3f", *p) for p in POSITIONS)
    blob += b"".join(struct.pack("<2f", *t) for t in UVS)
    return blob + struct.pack("<6H", *INDICES)


def write_gltf(folder, image_uri, buffer_uri="quad.bin", name="quad.gltf"):
    """The glTF at folder/name; returns its path and its buffer's bytes,
    which the caller places at buffer_uri (or not)."""
    blob = quad_buffer()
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
    """quad.obj naming quad.mtl, which maps textures/wood.png."""
    (folder / "textures").mkdir()
    (folder / "textures" / "wood.png").write_bytes(png(8, 8))
    (folder / "quad.mtl").write_text("newmtl wood\nKd 1 1 1\nmap_Kd -s 1 1 1 textures/wood.png\n")
    lines = ["mtllib quad.mtl", *(f"v {x} {y} {z}" for x, y, z in POSITIONS),
             *(f"vt {u} {1 - v}" for u, v in UVS), "usemtl wood", "f 1/1 2/2 3/3", "f 1/1 3/3 4/4"]
    (folder / "quad.obj").write_text("\n".join(lines) + "\n")
    return folder / "quad.obj"


def usd_triangle(texture=None, header="", z=0):
    """A USD text layer with one triangle, textured from `texture` (an
    asset path as written) when given; `header` goes into the layer's
    metadata (subLayers = [...])."""
    material = "" if texture is None else f"""
    rel material:binding = </Mat>
}}
def Material "Mat"
{{
    token outputs:surface.connect = </Mat/Surface.outputs:surface>
    def Shader "Surface"
    {{
        uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor.connect = </Mat/Texture.outputs:rgb>
        token outputs:surface
    }}
    def Shader "Texture"
    {{
        uniform token info:id = "UsdUVTexture"
        asset inputs:file = @{texture}@
        float3 outputs:rgb
    }}"""
    return f"""#usda 1.0
(
    {header}
)
def Mesh "Tri" (
    prepend apiSchemas = ["MaterialBindingAPI"]
)
{{
    uniform token subdivisionScheme = "none"
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, {z}), (1, 0, {z}), (0, 1, {z})]
    texCoord2f[] primvars:st = [(0, 0), (1, 0), (0, 1)] (interpolation = "vertex"){material}
}}
"""
