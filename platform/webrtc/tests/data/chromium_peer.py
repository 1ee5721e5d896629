# A headless Chromium peer for the end-to-end tests, driven through
# chromedriver on loopback: offers a data channel named "view", prints
# {"offer": sdp}, reads {"answer": sdp} from standard input, runs the
# scenario (scenario.js unless another file is named) in the page and prints
# {"done": result} or {"error": text}.
# Usage: python3 chromium_peer.py <chromium> <chromedriver> [scenario.js [page URL]]
# (with a page URL the page is loaded first, so that the scenario may fetch
# from its origin). CHROMIUM_PEER_TIMEOUT_S bounds the scenario (120 s).
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT_S = int(os.environ.get("CHROMIUM_PEER_TIMEOUT_S", "120"))


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Driver:
    def __init__(self, chromium, chromedriver, profile):
        # The port is free when chosen, but another program may take it before
        # the driver binds it: a driver that ends at once is started again on
        # another. A loaded machine can take many seconds to start the driver.
        deadline = time.monotonic() + 45
        for _ in range(5):
            if self.start(chromedriver, deadline):
                break
        else:
            raise SystemExit("chromedriver ended before it answered on " + self.base)
        # No STUN or TURN server is configured in the page; host candidates
        # carry real addresses (no mDNS names) so they meet ours on this machine.
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile,
                "--disable-features=WebRtcHideLocalIpsWithMdns"]
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome", "goog:chromeOptions": {
            "binary": chromium, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["value"]["sessionId"]
        self.call("POST", f"/session/{self.session}/timeouts", {"script": TIMEOUT_S * 1000})

    # Starts the driver on a free port; false when it ended before answering.
    def start(self, chromedriver, deadline):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [chromedriver, f"--port={self.port}", "--allowed-ips=127.0.0.1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        while True:
            try:
                self.call("GET", "/status")
                return True
            except OSError:
                if self.proc.poll() is not None:
                    return False
                if time.monotonic() > deadline:
                    self.proc.kill()
                    raise SystemExit("chromedriver did not answer on " + self.base)
                time.sleep(0.05)

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, method=method, data=data,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=TIMEOUT_S + 60) as r:
            return json.load(r)

    def run(self, script, args):
        value = self.call("POST", f"/session/{self.session}/execute/async",
                          {"script": script, "args": args})["value"]
        return value

    def close(self):
        try:
            self.call("DELETE", f"/session/{self.session}")
        except OSError:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


OFFER = """
const done = arguments[arguments.length - 1];
window.pc = new RTCPeerConnection({iceServers: []});
window.dc = pc.createDataChannel("view");
dc.binaryType = "arraybuffer";
pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") done(pc.localDescription.sdp); };
pc.createOffer().then((o) => pc.setLocalDescription(o)).then(() => {
  if (pc.iceGatheringState === "complete") done(pc.localDescription.sdp);
});
"""

RUN = """
const answer = arguments[0];
const done = arguments[arguments.length - 1];
%s
(async () => {
  await pc.setRemoteDescription({type: "answer", sdp: answer});
  if (dc.readyState !== "open") await new Promise((r, e) => {
    dc.onopen = r;
    pc.onconnectionstatechange = () => { if (pc.connectionState === "failed") e(new Error("connection failed")); };
  });
  const ch = {
    sendsEmpty: true,
    sha256: async (u8) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", u8)))
        .map((b) => b.toString(16).padStart(2, "0")).join(""),
    maxMessage: pc.sctp.maxMessageSize,
    onmessage: (cb) => { dc.onmessage = (ev) => cb(typeof ev.data === "string" ? ev.data : new Uint8Array(ev.data)); },
    sendBytes: (u8) => dc.send(u8),
    sendText: (s) => dc.send(s),
    close: () => new Promise((r) => { dc.onclose = r; dc.close(); }),
  };
  const result = await scenario(ch);
  pc.close();
  return result;
})().then((result) => done({done: result}), (e) => done({error: String(e)}));
"""


def end(signum, _frame):
    # Ended from outside: the browser's session and its profile go with us.
    raise SystemExit(128 + signum)


def main():
    signal.signal(signal.SIGTERM, end)
    chromium, chromedriver = sys.argv[1], sys.argv[2]
    scenario_file = sys.argv[3] if len(sys.argv) > 3 else os.path.join(HERE, "scenario.js")
    with open(scenario_file) as f:
        scenario = f.read()
    with tempfile.TemporaryDirectory() as profile:
        driver = Driver(chromium, chromedriver, profile)
        try:
            if len(sys.argv) > 4:
                driver.call("POST", f"/session/{driver.session}/url", {"url": sys.argv[4]})
            say({"offer": driver.run(OFFER, [])})
            answer = json.loads(sys.stdin.readline())["answer"]
            outcome = driver.run(RUN % scenario, [answer])
        finally:
            driver.close()
    say(outcome)
    return 0 if "done" in outcome else 1


if __name__ == "__main__":
    sys.exit(main())
