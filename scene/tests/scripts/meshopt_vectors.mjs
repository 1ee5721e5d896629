// Meshopt-compressed views made by the reference encoder, with what the
// reference decoder makes of them, for the reader's decoders to match.
// Usage: node meshopt_vectors.mjs <node_modules>
// Prints a JSON array of {mode, filter, count, stride, version, encoded,
// decoded} (base64; decoded is null and `error` holds the reference's code
// when it refuses the stream).
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const root = path.join(process.argv[2], 'meshoptimizer');
const { MeshoptEncoder } = await import(pathToFileURL(path.join(root, 'meshopt_encoder.js')).href);
const { MeshoptDecoder } = await import(pathToFileURL(path.join(root, 'meshopt_decoder.mjs')).href);
await MeshoptEncoder.ready;
await MeshoptDecoder.ready;

let seed = 20240611;
const random = () => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return seed / 4294967296;
};
const b64 = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64');

function decode(encoded, count, stride, mode, filter) {
  const out = new Uint8Array(count * stride);
  try {
    MeshoptDecoder.decodeGltfBuffer(out, count, stride, encoded, mode, filter);
    return { decoded: b64(out) };
  } catch (e) {
    const code = Number(String(e.message).split(':').pop());
    return { decoded: null, error: Number.isFinite(code) ? code : -999 };
  }
}

const cases = [];
function add(mode, filter, count, stride, version, encoded) {
  cases.push({ mode, filter, count, stride, version, encoded: b64(encoded), ...decode(encoded, count, stride, mode, filter) });
}

// Vertex data of several kinds: smooth floats, noise, sparse bytes, words
// counting up, and values differing in a few bits (the exclusive-or channels).
function vertexData(count, stride, kind) {
  const words = new Uint32Array((count * stride) / 4);
  const floats = new Float32Array(words.buffer);
  const base = (random() * 4294967296) >>> 0;
  for (let i = 0; i < words.length; ++i) {
    switch (kind) {
      case 0: floats[i] = Math.sin(i * 0.01) * 100 + (i % (stride / 4)); break;
      case 1: words[i] = (random() * 4294967296) >>> 0; break;
      case 2: words[i] = random() < 0.1 ? (random() * 256) >>> 0 : 0; break;
      case 3: words[i] = (base + i * 65536 * ((i % 3) + 1)) >>> 0; break;
      default: words[i] = (base ^ (1 << ((random() * 32) | 0))) >>> 0; break;
    }
  }
  return new Uint8Array(words.buffer);
}

for (let n = 0; n < 120; ++n) {
  const stride = 4 * (1 + Math.floor(random() * (n < 100 ? 8 : 64)));
  const count = 1 + Math.floor(random() * (n % 10 === 0 ? 1200 : 300));
  const data = vertexData(count, stride, n % 5);
  for (const version of [0, 1]) {
    const level = n % 4;
    add('ATTRIBUTES', 'NONE', count, stride, version,
        MeshoptEncoder.encodeVertexBufferLevel(data, count, stride, level, version));
  }
}

// The filters over data made for them, through both vertex versions.
const filters = [
  ['OCTAHEDRAL', 4, (src, count) => MeshoptEncoder.encodeFilterOct(src, count, 4, 8), 4],
  ['OCTAHEDRAL', 8, (src, count) => MeshoptEncoder.encodeFilterOct(src, count, 8, 12), 4],
  ['QUATERNION', 8, (src, count) => MeshoptEncoder.encodeFilterQuat(src, count, 8, 12), 4],
  ['EXPONENTIAL', 12, (src, count) => MeshoptEncoder.encodeFilterExp(src, count, 12, 15), 3],
  ['EXPONENTIAL', 8, (src, count) => MeshoptEncoder.encodeFilterExp(src, count, 8, 24, 'Separate'), 2],
  ['COLOR', 4, (src, count) => MeshoptEncoder.encodeFilterColor(src, count, 4, 8), 4],
  ['COLOR', 4, (src, count) => MeshoptEncoder.encodeFilterColor(src, count, 4, 5), 4],
  ['COLOR', 8, (src, count) => MeshoptEncoder.encodeFilterColor(src, count, 8, 16), 4],
  ['COLOR', 8, (src, count) => MeshoptEncoder.encodeFilterColor(src, count, 8, 10), 4],
];
for (const [filter, stride, encode, components] of filters) {
  const count = 1 + Math.floor(random() * 500);
  const src = new Float32Array(count * components);
  for (let i = 0; i < count; ++i) {
    let length = 0;
    for (let c = 0; c < components; ++c) {
      src[i * components + c] = filter === 'COLOR' ? random() : random() * 2 - 1;
      length += src[i * components + c] ** 2;
    }
    if (filter === 'OCTAHEDRAL' || filter === 'QUATERNION')
      for (let c = 0; c < components; ++c) src[i * components + c] /= Math.sqrt(length) || 1;
    if (filter === 'EXPONENTIAL') for (let c = 0; c < components; ++c) src[i * components + c] *= 1000;
  }
  const filtered = encode(src, count);
  for (const version of [0, 1])
    add('ATTRIBUTES', filter, count, stride, version,
        MeshoptEncoder.encodeVertexBufferLevel(filtered, count, stride, 2, version));
}
// Colours whose alpha carries no bit-count marker, and every other byte value.
{
  const count = 256;
  const raw = new Uint8Array(count * 4);
  for (let i = 0; i < count; ++i) raw.set([(i * 7) & 255, (i * 13) & 255, (i * 29) & 255, i], i * 4);
  add('ATTRIBUTES', 'COLOR', count, 4, 1, MeshoptEncoder.encodeVertexBufferLevel(raw, count, 4, 2, 1));
}

// Index buffers and sequences, 16 and 32-bit.
for (const size of [2, 4]) {
  const triangles = 1 + Math.floor(random() * 400);
  const indices = new Uint32Array(triangles * 3);
  for (let i = 0; i < indices.length; ++i) indices[i] = Math.floor(random() * Math.min(triangles + 10, 65535));
  const typed = size === 2 ? Uint16Array.from(indices) : indices;
  const bytes = new Uint8Array(typed.buffer);
  add('TRIANGLES', 'NONE', indices.length, size, 1, MeshoptEncoder.encodeGltfBuffer(bytes, indices.length, size, 'TRIANGLES'));
  add('INDICES', 'NONE', indices.length, size, 1, MeshoptEncoder.encodeGltfBuffer(bytes, indices.length, size, 'INDICES'));
}

// Damaged version 1 streams: cut at every length of a short one, flipped
// bytes, and a trailing byte.
{
  const count = 40, stride = 12;
  const encoded = MeshoptEncoder.encodeVertexBufferLevel(vertexData(count, stride, 0), count, stride, 3, 1);
  for (let cut = 0; cut < encoded.length; ++cut) add('ATTRIBUTES', 'NONE', count, stride, 1, encoded.slice(0, cut));
  for (let k = 0; k < 60; ++k) {
    const bad = encoded.slice();
    bad[Math.floor(random() * bad.length)] ^= 1 << Math.floor(random() * 8);
    add('ATTRIBUTES', 'NONE', count, stride, 1, bad);
  }
  add('ATTRIBUTES', 'NONE', count, stride, 1, new Uint8Array([...encoded, 0]));
}

process.stdout.write(JSON.stringify(cases));
