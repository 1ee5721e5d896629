// A remote viewer on a view session's data channel (run by the browser and
// the node peer of platform/webrtc/tests/data): fetches /big.bin through the
// session's frames with a wide window, returning credit as it consumes the
// body, asks for a path with an encoded dot segment and a missing file while
// that body streams, then closes the channel.
async function scenario(ch) {
  const HEAD = 1, BODY = 2, END = 3, RESPONSE_HEAD = 4, REFUSAL = 6, CREDIT = 7;
  const frame = (kind, id, payload) => {
    const f = new Uint8Array(5 + payload.length);
    f[0] = kind;
    new DataView(f.buffer).setUint32(1, id);
    f.set(payload, 5);
    return f;
  };
  const utf8 = (s) => new TextEncoder().encode(s);
  const u32 = (n) => {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setUint32(0, n);
    return b;
  };
  const requests = new Map();
  ch.onmessage((d) => {
    if (typeof d === "string" || d.length < 5) return;
    const id = new DataView(d.buffer, d.byteOffset, d.length).getUint32(1);
    const r = requests.get(id);
    if (r) r.on(d[0], d.subarray(5));
  });
  const fetchPath = (id, path) =>
    new Promise((resolve) => {
      const r = { status: null, headers: null, parts: [], length: 0, unacknowledged: 0 };
      r.on = (kind, p) => {
        if (kind === RESPONSE_HEAD) {
          const h = JSON.parse(new TextDecoder().decode(p));
          r.status = h.status;
          r.headers = h.headers;
        } else if (kind === BODY) {
          r.parts.push(p.slice());
          r.length += p.length;
          r.unacknowledged += p.length;
          if (r.unacknowledged >= 1 << 19) {
            ch.sendBytes(frame(CREDIT, id, u32(r.unacknowledged)));
            r.unacknowledged = 0;
          }
        } else if (kind === END || kind === REFUSAL) {
          requests.delete(id);
          if (kind === REFUSAL) r.refusal = JSON.parse(new TextDecoder().decode(p));
          resolve(r);
        }
      };
      requests.set(id, r);
      ch.sendBytes(frame(HEAD, id, utf8(JSON.stringify({ method: "GET", path }))));
      ch.sendBytes(frame(END, id, new Uint8Array(0)));
    });

  // The other two go out while the big body streams, so their answers meet
  // a busy channel.
  let firstBody;
  const bodyStarted = new Promise((resolve) => (firstBody = resolve));
  const big = fetchPath(1, "/big.bin");
  // A wide window up front keeps the channel's send buffer full.
  ch.sendBytes(frame(CREDIT, 1, u32(16 << 20)));
  const onBig = requests.get(1).on;
  requests.get(1).on = (kind, p) => {
    if (kind === BODY) firstBody();
    onBig(kind, p);
  };
  await bodyStarted;
  const refusedP = fetchPath(2, "/a/%2e%2e/big.bin");
  const missingP = fetchPath(3, "/nothing-here");
  const [file, refused, missing] = await Promise.all([big, refusedP, missingP]);
  const body = new Uint8Array(file.length);
  let at = 0;
  for (const p of file.parts) {
    body.set(p, at);
    at += p.length;
  }
  const sha256 = await ch.sha256(body);
  await ch.close();
  return {
    status: file.status,
    contentLength: file.headers && file.headers["content-length"],
    length: file.length,
    sha256,
    refused: refused.refusal || null,
    missingStatus: missing.status,
  };
}
