// Writes a GLB whose views the reference encoder compressed with vertex codec
// version 1: float positions, octahedral-filtered byte normals, colour-
// filtered 16-bit colours and a triangle index stream, behind a fallback
// buffer. By hand only; CI reads the committed file.
// Usage: node make_meshopt_v1_fixture.mjs <node_modules> <out.glb>
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const root = path.join(process.argv[2], 'meshoptimizer');
const { MeshoptEncoder } = await import(pathToFileURL(path.join(root, 'meshopt_encoder.js')).href);
await MeshoptEncoder.ready;

// A 9 x 9 grid of vertices, bent into a bowl, 128 triangles.
const side = 9, count = side * side;
const positions = new Float32Array(count * 3), normals = new Float32Array(count * 4), colours = new Float32Array(count * 4);
for (let y = 0; y < side; ++y)
  for (let x = 0; x < side; ++x) {
    const i = y * side + x, u = x / (side - 1) - 0.5, v = y / (side - 1) - 0.5;
    positions.set([u * 2, (u * u + v * v) * 2, v * 2], i * 3);
    const n = [-4 * u, 1, -4 * v], l = Math.hypot(...n);
    normals.set([n[0] / l, n[1] / l, n[2] / l, 0], i * 4);
    colours.set([u + 0.5, v + 0.5, 0.25, 1], i * 4);
  }
const indices = [];
for (let y = 0; y + 1 < side; ++y)
  for (let x = 0; x + 1 < side; ++x) {
    const a = y * side + x, b = a + 1, c = a + side, d = c + 1;
    indices.push(a, c, b, b, c, d);
  }

const streams = [
  { data: new Uint8Array(positions.buffer), stride: 12, mode: 'ATTRIBUTES' },
  { data: MeshoptEncoder.encodeFilterOct(normals, count, 4, 8), stride: 4, mode: 'ATTRIBUTES', filter: 'OCTAHEDRAL' },
  { data: MeshoptEncoder.encodeFilterColor(colours, count, 8, 12), stride: 8, mode: 'ATTRIBUTES', filter: 'COLOR' },
  { data: new Uint8Array(Uint32Array.from(indices).buffer), stride: 4, mode: 'TRIANGLES', count: indices.length },
];
const chunks = [];
let offset = 0, fallback = 0;
const views = streams.map((s) => {
  const n = s.count ?? count;
  const encoded =
    s.mode === 'ATTRIBUTES'
      ? MeshoptEncoder.encodeVertexBufferLevel(s.data, n, s.stride, 2, 1)
      : MeshoptEncoder.encodeGltfBuffer(s.data, n, s.stride, s.mode);
  const padded = new Uint8Array((encoded.length + 3) & ~3);
  padded.set(encoded);
  chunks.push(padded);
  const ext = { buffer: 0, byteOffset: offset, byteLength: encoded.length, byteStride: s.stride, count: n, mode: s.mode };
  if (s.filter) ext.filter = s.filter;
  const view = { buffer: 1, byteOffset: fallback, byteLength: n * s.stride, extensions: { EXT_meshopt_compression: ext } };
  if (s.mode === 'ATTRIBUTES') view.byteStride = s.stride;
  offset += padded.length;
  fallback += n * s.stride;
  return view;
});
const bin = Buffer.concat(chunks);
const doc = {
  asset: { version: '2.0', generator: 'meshoptimizer reference encoder' },
  extensionsUsed: ['EXT_meshopt_compression', 'KHR_mesh_quantization'],
  extensionsRequired: ['EXT_meshopt_compression', 'KHR_mesh_quantization'],
  scene: 0,
  scenes: [{ nodes: [0] }],
  nodes: [{ mesh: 0 }],
  meshes: [{ primitives: [{ attributes: { POSITION: 0, NORMAL: 1, COLOR_0: 2 }, indices: 3 }] }],
  buffers: [{ byteLength: bin.length }, { byteLength: fallback, extensions: { EXT_meshopt_compression: { fallback: true } } }],
  bufferViews: views,
  accessors: [
    { bufferView: 0, componentType: 5126, count, type: 'VEC3', min: [-1, 0, -1], max: [1, 1, 1] },
    { bufferView: 1, componentType: 5120, normalized: true, count, type: 'VEC3' },
    { bufferView: 2, componentType: 5123, normalized: true, count, type: 'VEC4' },
    { bufferView: 3, componentType: 5125, count: indices.length, type: 'SCALAR' },
  ],
};
let json = Buffer.from(JSON.stringify(doc));
json = Buffer.concat([json, Buffer.alloc((4 - (json.length % 4)) % 4, 0x20)]);
const header = Buffer.alloc(12), jh = Buffer.alloc(8), bh = Buffer.alloc(8);
header.write('glTF', 0);
header.writeUInt32LE(2, 4);
header.writeUInt32LE(12 + 8 + json.length + 8 + bin.length, 8);
jh.writeUInt32LE(json.length, 0);
jh.writeUInt32LE(0x4e4f534a, 4);
bh.writeUInt32LE(bin.length, 0);
bh.writeUInt32LE(0x004e4942, 4);
fs.writeFileSync(process.argv[3], Buffer.concat([header, jh, json, bh, bin]));
