// The remote side of the end-to-end data channel test, shared by the browser
// and the node peer. `ch` wraps an open data channel:
//   ch.onmessage(cb)  cb(Uint8Array | string) for every message, in order
//   ch.sendBytes(u8), ch.sendText(s), ch.close() -> Promise (resolves when closed)
//   ch.sendsEmpty     whether the peer sends an empty message as such (werift
//                     sends a DATA chunk without user data, which SCTP forbids)
//   ch.maxMessage     the largest message the peer announced it receives
// The local side echoes binary messages and answers "stream N" with N bytes
// whose byte i is (7 i + 3) mod 256.
async function scenario(ch) {
  const queue = [];
  let waiter = null;
  ch.onmessage((d) => {
    queue.push(d);
    if (waiter) {
      const w = waiter;
      waiter = null;
      w();
    }
  });
  const next = async () => {
    while (!queue.length) await new Promise((r) => (waiter = r));
    return queue.shift();
  };
  const pattern = (n, seed) => {
    const b = new Uint8Array(n);
    for (let i = 0; i < n; i++) b[i] = (i * 31 + seed * 17 + (i >> 8)) & 255;
    return b;
  };
  const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

  // Sizes around the SCTP fragment and the receive side's message limits.
  const sizes = [1, 0, 1000, 65536, 200000].filter((n) => (n > 0 || ch.sendsEmpty) && n <= ch.maxMessage);
  let echoed = 0;
  for (let k = 0; k < sizes.length; k++) {
    const m = pattern(sizes[k], k);
    ch.sendBytes(m);
    const back = await next();
    if (typeof back === "string" || !same(back, m)) throw new Error(`echo of ${sizes[k]} bytes differs`);
    echoed++;
  }
  const total = 4 << 20;
  ch.sendText("stream " + total);
  let got = 0;
  while (got < total) {
    const d = await next();
    if (typeof d === "string") throw new Error("text message inside the stream");
    for (let i = 0; i < d.length; i++)
      if (d[i] !== (((got + i) * 7 + 3) & 255)) throw new Error("stream byte " + (got + i) + " differs");
    got += d.length;
  }
  await ch.close();
  return { echoed, streamed: got, sizes };
}
