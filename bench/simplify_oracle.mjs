// Runs the npm mesh optimiser's simplifier on a mesh held in raw files, for
// the simplifier benchmark: too large for JSON.
// Usage: node simplify_oracle.mjs <node_modules> <folder>
// The folder holds indices.u32, positions.f32 (3 per vertex), attributes.f32
// (k per vertex, may be empty) and request.json {weights, target, error,
// flags}; the result goes to result.u32, and {count, error, seconds} to
// standard output.
import fs from 'fs';
import path from 'path';
import { pathToFileURL } from 'url';

const modules = process.argv[2];
const folder = process.argv[3];
const { MeshoptSimplifier } = await import(pathToFileURL(path.join(modules, 'meshoptimizer', 'index.js')).href);
await MeshoptSimplifier.ready;

const read = (name, Type) => {
  const bytes = fs.readFileSync(path.join(folder, name));
  return new Type(bytes.buffer, bytes.byteOffset, bytes.byteLength / Type.BYTES_PER_ELEMENT);
};
const q = JSON.parse(fs.readFileSync(path.join(folder, 'request.json'), 'utf8'));
const indices = read('indices.u32', Uint32Array);
const positions = read('positions.f32', Float32Array);
const k = q.weights.length;
const start = process.hrtime.bigint();
const [result, error] = k
  ? MeshoptSimplifier.simplifyWithAttributes(indices, positions, 3, read('attributes.f32', Float32Array), k,
      q.weights, null, q.target, q.error, q.flags)
  : MeshoptSimplifier.simplify(indices, positions, 3, q.target, q.error, q.flags);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
fs.writeFileSync(path.join(folder, 'result.u32'), Buffer.from(result.buffer, result.byteOffset, result.byteLength));
process.stdout.write(JSON.stringify({ count: result.length, error, seconds }));
