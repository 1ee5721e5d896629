// Writes pq_vectors.json: ML-KEM-768/1024 and ML-DSA-87 vectors computed by
// @noble/post-quantum (pinned in testing/oracles). Run once, from anywhere:
//   node crypto/tests/data/gen_pq_vectors.mjs
// Every input is derived from a fixed label with SHAKE256, so the output is
// reproducible.
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const oracles = join(here, '../../../testing/oracles/node_modules');
const { ml_kem768, ml_kem1024 } = await import(join(oracles, '@noble/post-quantum/ml-kem.js'));
const { ml_dsa87 } = await import(join(oracles, '@noble/post-quantum/ml-dsa.js'));
const { shake256, sha3_256 } = await import(join(oracles, '@noble/hashes/sha3.js'));

const hex = (b) => Buffer.from(b).toString('hex');
const derive = (label, len) => shake256(new TextEncoder().encode(label), { dkLen: len });

const mlKem = [];
for (const [set, kem] of [[768, ml_kem768], [1024, ml_kem1024]]) {
  for (let i = 0; i < 2; i++) {
    const d = derive(`ml-kem-${set} d ${i}`, 32);
    const z = derive(`ml-kem-${set} z ${i}`, 32);
    const m = derive(`ml-kem-${set} m ${i}`, 32);
    const { publicKey, secretKey } = kem.keygen(new Uint8Array([...d, ...z]));
    const { cipherText, sharedSecret } = kem.encapsulate(publicKey, m);
    // One flipped bit somewhere in the ciphertext: decapsulation must give
    // the implicit-rejection secret.
    const bad = Uint8Array.from(cipherText);
    const flip = (i * 997 + 5) % bad.length;
    bad[flip] ^= 1 << (i + 2);
    mlKem.push({
      set, d: hex(d), z: hex(z), m: hex(m),
      ek: hex(publicKey), dk_sha3_256: hex(sha3_256(secretKey)),
      ct: hex(cipherText), ss: hex(sharedSecret),
      flipped_byte: flip, flipped_mask: 1 << (i + 2),
      rejected_ss: hex(kem.decapsulate(bad, secretKey)),
    });
  }
}

const seed = derive('ml-dsa-87 seed', 32);
const { publicKey, secretKey } = ml_dsa87.keygen(seed);
const text = (s) => new TextEncoder().encode(s);
const signatures = [
  { msg: new Uint8Array(0), ctx: new Uint8Array(0), rnd: null },
  { msg: text('rovuvirod-desktop-update/1\nversion 1.2.3\n'), ctx: text('rovuvirod-desktop-update/1'), rnd: null },
  { msg: derive('ml-dsa-87 message', 300), ctx: derive('ml-dsa-87 context', 255), rnd: derive('ml-dsa-87 rnd', 32) },
].map(({ msg, ctx, rnd }) => ({
  msg: hex(msg), ctx: hex(ctx), rnd: rnd ? hex(rnd) : null,
  sig: hex(ml_dsa87.sign(msg, secretKey, { context: ctx, extraEntropy: rnd ?? false })),
}));

const out = {
  generator: 'gen_pq_vectors.mjs with @noble/post-quantum 0.8.0',
  ml_kem: mlKem,
  ml_dsa87: { seed: hex(seed), pk: hex(publicKey), sk_sha3_256: hex(sha3_256(secretKey)), signatures },
};
writeFileSync(join(here, 'pq_vectors.json'), JSON.stringify(out, null, 1) + '\n');
