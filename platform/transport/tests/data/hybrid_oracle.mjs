// The other side of a hybrid key exchange, computed by @noble/post-quantum
// and @noble/curves, for the tests of key_exchange. Reads one JSON request
// on standard input, writes one JSON answer:
//   {"op": "answer", "group", "client_share", "m", "classical_secret"}
//     -> {"server_share", "secret"}: the server's side to our client share;
//   {"op": "share", "group", "d", "z", "classical_secret"}
//     -> {"client_share"}: a client share from fixed seeds;
//   {"op": "complete", ... as "share", "server_share"} -> {"secret"}.
// Shares and secrets follow the TLS hybrid layouts: X25519MLKEM768 puts the
// ML-KEM part first, SecP384r1MLKEM1024 the P-384 part.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const modules = process.env.NODE_MODULES;
const { ml_kem768, ml_kem1024 } = await import(join(modules, '@noble/post-quantum/ml-kem.js'));
const { x25519 } = await import(join(modules, '@noble/curves/ed25519.js'));
const { p384 } = await import(join(modules, '@noble/curves/nist.js'));

const req = JSON.parse(readFileSync(0, 'utf8'));
const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const cat = (a, b) => Uint8Array.from([...a, ...b]);

const groups = {
  X25519MLKEM768: {
    kem: ml_kem768, ekLen: 1184, first: 'kem', classicalLen: 32,
    pub: (sk) => x25519.getPublicKey(sk),
    dh: (sk, pk) => x25519.getSharedSecret(sk, pk),
  },
  SecP384r1MLKEM1024: {
    kem: ml_kem1024, ekLen: 1568, first: 'classical', classicalLen: 97,
    pub: (sk) => p384.getPublicKey(sk, false),
    dh: (sk, pk) => p384.getSharedSecret(sk, pk, true).slice(1),
  },
};
const g = groups[req.group];
const join2 = (classical, kem) => (g.first === 'kem' ? cat(kem, classical) : cat(classical, kem));
const split = (share, kemLen) =>
  g.first === 'kem'
    ? { kem: share.slice(0, kemLen), classical: share.slice(kemLen) }
    : { classical: share.slice(0, g.classicalLen), kem: share.slice(g.classicalLen) };
const sk = bytes(req.classical_secret);

let out;
if (req.op === 'answer') {
  const client = split(bytes(req.client_share), g.ekLen);
  const { cipherText, sharedSecret } = g.kem.encapsulate(client.kem, bytes(req.m));
  out = {
    server_share: hex(join2(g.pub(sk), cipherText)),
    secret: hex(join2(g.dh(sk, client.classical), sharedSecret)),
  };
} else {
  const keys = g.kem.keygen(cat(bytes(req.d), bytes(req.z)));
  if (req.op === 'share') {
    out = { client_share: hex(join2(g.pub(sk), keys.publicKey)) };
  } else {
    const server = split(bytes(req.server_share), g.kem === ml_kem768 ? 1088 : 1568);
    const kemSecret = g.kem.decapsulate(server.kem, keys.secretKey);
    out = { secret: hex(join2(g.dh(sk, server.classical), kemSecret)) };
  }
}
process.stdout.write(JSON.stringify(out));
