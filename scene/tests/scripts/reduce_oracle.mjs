// Runs the reducer's requests through the npm mesh optimiser and tangent
// generator, for comparison with the converter's own implementations.
// Usage: node reduce_oracle.mjs <node_modules> <requests.json>
// The requests are a JSON array; the answer is a JSON array in the same order:
//   {op: "simplify", indices, positions, attributes, weights, target, error, flags} -> {count, error}
//   {op: "points", positions, colors, weight, target}                               -> {indices}
//   {op: "tangents", positions, normals, uvs}                                        -> {tangents}
import fs from 'fs';
import path from 'path';
import { createRequire } from 'module';
import { pathToFileURL } from 'url';

const modules = process.argv[2];
const requests = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const { MeshoptSimplifier } = await import(pathToFileURL(path.join(modules, 'meshoptimizer', 'index.js')).href);
const { generateTangents } = createRequire(path.join(modules, 'x.js'))('mikktspace');
await MeshoptSimplifier.ready;

const answers = requests.map((q) => {
  if (q.op === 'simplify') {
    const k = q.weights.length;
    const [indices, error] = k
      ? MeshoptSimplifier.simplifyWithAttributes(new Uint32Array(q.indices), new Float32Array(q.positions), 3,
          new Float32Array(q.attributes), k, q.weights, null, q.target, q.error, q.flags)
      : MeshoptSimplifier.simplify(new Uint32Array(q.indices), new Float32Array(q.positions), 3, q.target, q.error,
          q.flags);
    return { count: indices.length, error };
  }
  if (q.op === 'points') {
    const colors = q.colors ? new Float32Array(q.colors) : undefined;
    const kept = MeshoptSimplifier.simplifyPoints(new Float32Array(q.positions), 3, q.target, colors, 3, q.weight);
    return { indices: Array.from(kept) };
  }
  if (q.op === 'tangents') {
    const t = generateTangents(new Float32Array(q.positions), new Float32Array(q.normals), new Float32Array(q.uvs));
    return { tangents: Array.from(t) };
  }
  throw new Error('unknown op ' + q.op);
});
process.stdout.write(JSON.stringify(answers));
