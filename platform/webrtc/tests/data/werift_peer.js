// A werift peer for the end-to-end tests: offers a data channel named "view",
// prints {"offer": sdp}, reads {"answer": sdp} from standard input, then runs
// the scenario (scenario.js unless --scenario=<file> names another; with
// --expect-failure only the connection's state is watched) and prints
// {"done": result} or {"error": text}.
// Usage: node werift_peer.js <node_modules> [--expect-failure] [--scenario=<file>]
const path = require("path");
const fs = require("fs");
const readline = require("readline");
const dgram = require("dgram");
const { RTCPeerConnection } = require(path.join(process.argv[2], "werift"));
const expectFailure = process.argv.includes("--expect-failure");
const scenarioArg = process.argv.find((a) => a.startsWith("--scenario="));
const scenarioFile = scenarioArg ? scenarioArg.slice(11) : path.join(__dirname, "scenario.js");
eval(fs.readFileSync(scenarioFile, "utf8"));

const lines = readline.createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => lines.once("line", resolve));
const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");

async function main() {
  // Host candidates on loopback only. werift falls back to a public STUN
  // server when given none, so it gets one of its own on loopback that never
  // answers, and gives up on it quickly.
  const silent = dgram.createSocket("udp4");
  await new Promise((r) => silent.bind(0, "127.0.0.1", r));
  const pc = new RTCPeerConnection({
    iceServers: [{ urls: `stun:127.0.0.1:${silent.address().port}` }],
    iceStunGatherTimeout: 0.2,
    iceAdditionalHostAddresses: ["127.0.0.1"],
    iceInterfaceAddresses: { udp4: "127.0.0.1" },
    iceUseIpv6: false,
    iceUseTcp: false,
  });
  const dc = pc.createDataChannel("view");
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  if (pc.iceGatheringState !== "complete")
    await new Promise((r) => pc.iceGatheringStateChange.subscribe((s) => s === "complete" && r()));
  silent.close();
  say({ offer: pc.localDescription.sdp });
  const answer = JSON.parse(await nextLine()).answer;
  await pc.setRemoteDescription({ type: "answer", sdp: answer });

  if (expectFailure) {
    // The DTLS handshake must not complete; the channel must never open.
    const opened = await Promise.race([
      new Promise((r) => dc.stateChanged.subscribe((s) => s === "open" && r(true))),
      new Promise((r) => setTimeout(() => r(false), 4000)),
    ]);
    await pc.close();
    return { opened };
  }
  if (dc.readyState !== "open")
    await new Promise((r) => dc.stateChanged.subscribe((s) => s === "open" && r()));
  const ch = {
    sendsEmpty: false,
    sha256: async (u8) => require("crypto").createHash("sha256").update(u8).digest("hex"),
    maxMessage: 65536, // werift's default max-message-size
    onmessage: (cb) =>
      dc.onMessage.subscribe((d) => cb(typeof d === "string" ? d : new Uint8Array(d.buffer, d.byteOffset, d.length))),
    sendBytes: (u8) => dc.send(Buffer.from(u8)),
    sendText: (s) => dc.send(s),
    close: () =>
      new Promise((r) => {
        dc.stateChanged.subscribe((s) => s === "closed" && r());
        dc.close();
      }),
  };
  const result = await scenario(ch);
  await pc.close();
  return result;
}

const watchdog = setTimeout(() => {
  say({ error: "timed out" });
  process.exit(1);
}, 170000);
main().then(
  (result) => {
    say({ done: result });
    clearTimeout(watchdog);
    process.exit(0);
  },
  (e) => {
    say({ error: String(e && e.stack ? e.stack : e) });
    process.exit(1);
  },
);
