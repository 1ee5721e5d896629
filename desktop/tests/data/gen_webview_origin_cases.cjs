// Generates webview_origin_cases.json: which "--webview-origin" values the
// desktop accepts, with the normalised URL and the granted origin, decided
// here with node's own WHATWG URL. Run once from the repository root:
//   node desktop/tests/data/gen_webview_origin_cases.cjs
// The output is committed; the tests read it and never run node.
"use strict";
const fs = require("fs");
const path = require("path");

const productHost = "app.rovuvirod.example";
const assetScheme = "rovuvirod-app";

const inputs = [
  "https://app.rovuvirod.example/app/library",
  "https://APP.ROVUVIROD.EXAMPLE/app/library?x=1#top",
  "https://app.rovuvirod.example:443/app",
  "https://app.rovuvirod.example:8443/app",
  "https://user:pw@app.rovuvirod.example/x",
  "https://app.rovuvirod.example./",
  "https://app.rovuvirod.example.evil.example/",
  "https://evil.example/?https://app.rovuvirod.example",
  "https://app%2Erovuvirod.example/",
  "  https://app.rovuvirod.example/ ",
  "https://app.rovuvirod.example\t/x",
  "http://app.rovuvirod.example/app",
  "https://localhost:3000/app/library",
  "https://localhost:3001",
  "HTTPS://LOCALHOST:3000",
  "https://localhost/",
  "https://localhost:443/",
  "https://localhost:3002/",
  "http://localhost:3000/",
  "wss://localhost:3000/",
  "https://127.0.0.1:3000/",
  "https://[::1]:3000/",
  "https://42.dev.app.rovuvirod.example/app",
  "https://007.dev.app.rovuvirod.example/",
  "https://42.dev.app.rovuvirod.example:443/",
  "https://42.dev.app.rovuvirod.example:8443/",
  "https://.dev.app.rovuvirod.example/",
  "https://4a.dev.app.rovuvirod.example/",
  "https://4-2.dev.app.rovuvirod.example/",
  "https://1.2.dev.app.rovuvirod.example/",
  "https://dev.app.rovuvirod.example/",
  "rovuvirod-app://localhost/app/library.html",
  "rovuvirod-app://localhost",
  "rovuvirod-app://localhost:80/",
  "rovuvirod-app://LOCALHOST/",
  "rovuvirod-app://other/",
  "rovuvirod-app:/app",
  "rovuvirod-app:localhost",
  "not a url",
  "https://",
  "javascript:alert(1)",
];

function judge(value) {
  let u;
  try {
    u = new URL(value);
  } catch {
    return { value, accepted: false };
  }
  const host = u.hostname;
  const explicitPort = u.port !== "";
  const accept = (extra) => ({ value, accepted: true, href: u.href, extraOrigin: extra });
  if (u.protocol === "https:") {
    const suffix = ".dev." + productHost;
    if (!explicitPort && host === productHost) return accept(null);
    if (!explicitPort && host.endsWith(suffix) && /^[0-9]+$/.test(host.slice(0, -suffix.length)))
      return accept("https://" + host);
    if (host === "localhost" && (u.port === "3000" || u.port === "3001"))
      return accept("https://localhost:" + u.port);
  } else if (u.protocol === assetScheme + ":" && host === "localhost" && !explicitPort) {
    return accept(null);
  }
  return { value, accepted: false };
}

const out = { productHost, assetScheme, cases: inputs.map(judge) };
fs.writeFileSync(path.join(__dirname, "webview_origin_cases.json"), JSON.stringify(out, null, 1) + "\n");
