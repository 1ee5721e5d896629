// Decodes every EXT_meshopt_compression view of compressed GLBs with the
// reference decoder and compares each accessor with the same accessor of the
// plain file of the same scene, within the loss of its encoding.
// Usage: node decode_compare.cjs <node_modules> <plain.glb> <compressed.glb> [...pairs]
// Prints {"<compressed>": {"views": n, "accessors": n, "mismatches": [...]}}.
'use strict';
const fs = require('fs');
const path = require('path');
const MeshoptDecoder = require(path.join(process.argv[2], 'meshoptimizer', 'meshopt_decoder.cjs'));

const COMPONENTS = { SCALAR: 1, VEC2: 2, VEC3: 3, VEC4: 4, MAT4: 16 };
const SIZES = { 5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4 };

function parseGlb(file) {
  const bytes = fs.readFileSync(file);
  const jsonLength = bytes.readUInt32LE(12);
  const json = JSON.parse(bytes.subarray(20, 20 + jsonLength).toString('utf8'));
  const binLength = bytes.readUInt32LE(20 + jsonLength);
  const bin = bytes.subarray(28 + jsonLength, 28 + jsonLength + binLength);
  return { json, bin };
}

// The bytes of a view as a client sees them, with its element stride.
function viewBytes(glb, index) {
  const view = glb.json.bufferViews[index];
  const ext = view.extensions && view.extensions.EXT_meshopt_compression;
  if (!ext) {
    return { data: glb.bin.subarray(view.byteOffset || 0, (view.byteOffset || 0) + view.byteLength), stride: view.byteStride, filter: null };
  }
  const source = glb.bin.subarray(ext.byteOffset || 0, (ext.byteOffset || 0) + ext.byteLength);
  const target = new Uint8Array(ext.count * ext.byteStride);
  MeshoptDecoder.decodeGltfBuffer(target, ext.count, ext.byteStride, new Uint8Array(source), ext.mode, ext.filter || 'NONE');
  if (target.length !== view.byteLength) throw new Error(`view ${index}: decoded ${target.length} of ${view.byteLength} bytes`);
  return { data: Buffer.from(target.buffer), stride: ext.byteStride, filter: ext.filter || null };
}

// Accessor values as numbers (count × components, flat), normalised
// integers read by the glTF rules.
function readAccessor(glb, index, cache) {
  const acc = glb.json.accessors[index];
  if (!cache.has(acc.bufferView)) cache.set(acc.bufferView, viewBytes(glb, acc.bufferView));
  const view = cache.get(acc.bufferView);
  const n = COMPONENTS[acc.type];
  const size = SIZES[acc.componentType];
  const stride = view.stride || n * size;
  const data = new DataView(view.data.buffer, view.data.byteOffset, view.data.byteLength);
  const values = new Float64Array(acc.count * n);
  for (let i = 0; i < acc.count; ++i) {
    for (let c = 0; c < n; ++c) {
      const at = i * stride + c * size;
      let v;
      switch (acc.componentType) {
        case 5120: v = data.getInt8(at); if (acc.normalized) v = Math.max(v / 127, -1); break;
        case 5121: v = data.getUint8(at); if (acc.normalized) v /= 255; break;
        case 5122: v = data.getInt16(at, true); if (acc.normalized) v = Math.max(v / 32767, -1); break;
        case 5123: v = data.getUint16(at, true); if (acc.normalized) v /= 65535; break;
        case 5125: v = data.getUint32(at, true); break;
        default: v = data.getFloat32(at, true);
      }
      values[i * n + c] = v;
    }
  }
  return { acc, n, values, filter: view.filter };
}

function unit(row) {
  let s = 0;
  for (const v of row) s += v * v;
  if (!(s > 0)) return row.length === 4 ? [0, 0, 0, 1] : row.map(() => 0);
  const l = Math.sqrt(s);
  return row.map((v) => v / l);
}

function near(a, b, tol) {
  return a.every((v, c) => Math.abs(v - b[c]) <= tol);
}

const clamp01 = (v) => Math.min(Math.max(v, 0), 1);

// Compares one accessor; returns a text for the first element that is off.
function compare(plain, packed) {
  const { acc, n } = packed;
  if (plain.values.length !== packed.values.length) return `values ${plain.values.length} vs ${packed.values.length}`;
  const columnMax = new Array(n).fill(0);
  plain.values.forEach((v, i) => { columnMax[i % n] = Math.max(columnMax[i % n], Math.abs(v)); });
  const exact = acc.componentType === 5126 || !acc.normalized;
  for (let i = 0; i < acc.count; ++i) {
    const p = Array.from(plain.values.subarray(i * n, i * n + n));
    const q = Array.from(packed.values.subarray(i * n, i * n + n));
    let ok;
    if (packed.filter === 'EXPONENTIAL') {
      // 16-bit mantissas: half a step of the column's (or the value's own) exponent.
      ok = q.every((v, c) => Math.abs(v - p[c]) <= Math.max(columnMax[c], Math.abs(p[c])) * 2 ** -15 + 1e-30);
    } else if (packed.filter === 'OCTAHEDRAL') {
      ok = near(q.slice(0, 3), unit(p.slice(0, 3)), 0.02) && (n === 3 || q[3] === Math.sign(p[3]));
    } else if (packed.filter === 'QUATERNION') {
      const u = unit(p);
      ok = near(q, u, 2e-4) || near(q, u.map((v) => -v), 2e-4);
    } else if (exact) {
      ok = near(q, p, 0);
    } else if (acc.componentType === 5123) {
      ok = near(q, p.map(clamp01), 0.5 / 65535 + 1e-7);
    } else {
      ok = near(q, p.map(clamp01), 2.5 / 255 + 1e-7);
    }
    if (!ok) return `element ${i}: plain [${p}] compressed [${q}] (${packed.filter || 'no filter'})`;
  }
  return null;
}

// Accessor index by the place that names it, the same in both modes.
function accessorRoles(json) {
  const roles = new Map();
  const add = (role, index) => { if (index !== undefined) roles.set(role, index); };
  (json.meshes || []).forEach((mesh, m) => mesh.primitives.forEach((prim, p) => {
    const at = `meshes/${m}/primitives/${p}`;
    for (const [name, index] of Object.entries(prim.attributes)) add(`${at}/attributes/${name}`, index);
    add(`${at}/indices`, prim.indices);
    (prim.targets || []).forEach((target, t) => {
      for (const [name, index] of Object.entries(target)) add(`${at}/targets/${t}/${name}`, index);
    });
  }));
  (json.skins || []).forEach((skin, s) => add(`skins/${s}/inverseBindMatrices`, skin.inverseBindMatrices));
  (json.nodes || []).forEach((node, n) => {
    const inst = node.extensions && node.extensions.EXT_mesh_gpu_instancing;
    if (inst) for (const [name, index] of Object.entries(inst.attributes)) add(`nodes/${n}/instancing/${name}`, index);
  });
  (json.animations || []).forEach((anim, a) => anim.samplers.forEach((sampler, s) => {
    add(`animations/${a}/samplers/${s}/input`, sampler.input);
    add(`animations/${a}/samplers/${s}/output`, sampler.output);
  }));
  return roles;
}

async function main() {
  await MeshoptDecoder.ready;
  const out = {};
  for (let k = 3; k + 1 < process.argv.length; k += 2) {
    const plain = parseGlb(process.argv[k]);
    const packed = parseGlb(process.argv[k + 1]);
    const result = { views: 0, accessors: 0, unpaired: [], mismatches: [] };
    (packed.json.bufferViews || []).forEach((view, i) => {
      if (view.extensions && view.extensions.EXT_meshopt_compression) {
        viewBytes(packed, i);
        result.views += 1;
      }
    });
    const plainRoles = accessorRoles(plain.json);
    const plainCache = new Map();
    const packedCache = new Map();
    for (const [role, index] of accessorRoles(packed.json)) {
      if (!plainRoles.has(role)) {
        result.unpaired.push(role);
        continue;
      }
      const why = compare(readAccessor(plain, plainRoles.get(role), plainCache), readAccessor(packed, index, packedCache));
      if (why) result.mismatches.push(`${role}: ${why}`);
      result.accessors += 1;
    }
    out[process.argv[k + 1]] = result;
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
