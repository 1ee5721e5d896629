// Generates url_cases.json and url_pattern_cases.json from node's built-in
// URL and the pinned urlpattern-polyfill. Run once from the repository root:
//   node common/tests/data/gen_url_cases.cjs
// The outputs are committed; the tests read them and never run node.
"use strict";
const fs = require("fs");
const path = require("path");
const { URLPattern } = require(path.join(__dirname, "../../../testing/oracles/node_modules/urlpattern-polyfill"));

const urlInputs = [
  ["https://example.com"], ["HTTPS://EXAMPLE.COM/A/B?Q#F"], ["http://example.com:80/"],
  ["https://example.com:443/x"], ["https://example.com:8443/x"], ["ws://h:80/"], ["wss://h:443/"],
  ["ftp://h:21/f"], ["http://u:p@h/"], ["http://u@h/"], ["http://:p@h/"], ["http://a@b@c/"],
  ["http://u:p:q@h/"], ["http://h/a b"], ["http://h/a\"<>`{}"], ["http://h/%7e"], ["http://h/ä"],
  ["http://h/?a b\"'<>#x y`"], ["foo://h/?a'b"], ["http://h/#a b<>`\""], ["http://h/a/./b/../c"],
  ["http://h/a/%2e/b/%2E%2e/c"], ["http://h/../../x"], ["http://h/a/.."], ["http://h/a/."],
  ["http://h\\a\\b"], ["http:\\\\h\\a"], ["http:h/a"], ["http:/h/a"], ["http:///h/a"],
  ["  http://h/ \n"], ["ht\ttp://h/a\nb"], ["http://1.2.3.4/"], ["http://0x7f.1/"], ["http://0177.0.0.1/"],
  ["http://4294967295/"], ["http://4294967296/"], ["http://1.2.3.4.5/"], ["http://1.2.3.256/"],
  ["http://09.1.1.1/"], ["http://1.2.3.4./"], ["http://[::1]/"], ["http://[::1]:8080/"],
  ["http://[0:0:0:0:0:0:0:1]/"], ["http://[1:0:0:2:0:0:0:3]/"], ["http://[::ffff:1.2.3.4]/"],
  ["http://[1::2::3]/"], ["http://[::1/"], ["http://[g::1]/"], ["http://EXAMPLE.com./"],
  ["http://a..b/"], ["http://%41.com/"], ["http://a%25b/"], ["http://a b/"], ["http://a<b/"],
  ["http://h:65535/"], ["http://h:65536/"], ["http://h:0080/"], ["http://h:x/"], ["http:///"],
  ["http://"], ["https://localhost:3000/app/library?x=1#top"], ["https://127.0.0.1:3000/"],
  ["mailto:user@example.com"], ["tel:+1-555"], ["foo:a b?c"], ["foo:a  #x"], ["foo:/a/../b"],
  ["foo://h/a/../b"], ["foo://H:99/p"], ["foo://"], ["foo:///p"], ["foo://h a/"], ["foo://%zz/"],
  ["rovuvirod://open/project?projectId=proj_1"], ["rovuvirod:"], ["ipc://localhost/cmd"],
  ["file:///C:/x/../y"], ["file:///C|/x"], ["file://localhost/x"], ["file://host/x"], ["file:/x"],
  ["file:x"], ["file:///"], ["data:text/plain,hi"], ["javascript:alert(1)"], [""], ["/rel"], ["a:"],
  ["1http://h/"], ["http://h/?"], ["http://h/#"], ["http://h/?#"], ["http://h/%"], ["http://h/%zz"],
  ["sc://ñ.com/"], ["http://ñ.com/"], ["http://xn--nxasmq6b/"],
  // Relative references against a base.
  ["b/c", "http://h/a/x"], ["../c", "http://h/a/b/x"], ["/c?d", "http://h/a"], ["?q", "http://h/a?z#f"],
  ["#f", "http://h/a?z"], ["//o/p", "https://h/a"], ["\\\\o\\p", "https://h/a"], ["", "http://h/a#f"],
  ["#x", "mailto:a"], ["x", "mailto:a"], ["c", "file:///C:/a/b"], ["/c", "file:///C:/a/b"],
  ["http:x", "http://h/a/"], ["https:x", "http://h/a/"],
];

const urls = urlInputs.map(([input, base]) => {
  let out = { input };
  if (base !== undefined) out.base = base;
  try {
    const u = new URL(input, base);
    Object.assign(out, {
      href: u.href, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    });
  } catch (e) {
    out.error = true;
  }
  return out;
});

const probes = [
  "https://localhost:3000/", "https://localhost:3000/app/library?x=1#top", "https://localhost:3001/",
  "http://localhost:3000/", "https://localhost/", "https://127.0.0.1:3000/x", "https://LOCALHOST:3000/a",
  "https://u:p@localhost:3000/a", "https://1-api.dev.example.com/trpc", "https://api.dev.example.com/x",
  "https://x-api.dev.example.com", "https://a.b-api.dev.example.com/", "https://app.example.com/",
  "https://app.example.com/app/library", "https://app.example.com:444/", "http://app.example.com/",
  "https://example.com/foo", "https://example.com/foo/", "https://example.com/foo/bar",
  "https://example.com/foobar", "https://example.com/", "https://example.com/books/123",
  "https://example.com/books/", "https://example.com/books/1/2", "mailto:a@b.c", "tel:+123",
  "file:///tmp/x", "rovuvirod://localhost/x", "https://example.com/a.b.c", "https://sub.example.com/",
  "https://example.com/?q=1", "https://example.com/#h", "https://example.com/p?q=1#h",
  "https://[::1]:3000/", "https://example.com/%7Euser", "https://example.com/~user", "not a url",
];

const patterns = [
  "https://localhost:3000/*", "https://127.0.0.1:3000/*", "https://app.example.com/*",
  "https://*-api.dev.example.com/**", "https://api.example.com/**", "https://example.com/foo",
  "https://example.com/foo/*", "https://example.com/books/:id", "https://example.com/books/:id?",
  "https://example.com/books/:id+", "https://example.com/books/:id*", "https://example.com/*/bar",
  "https://example.com/{foo}?", "https://example.com/foo{/}?", "https://*.example.com/*",
  "https://:sub.example.com/", "https://example.com/:a.:b.:c", "https://example.com/*?q=*",
  "https://example.com/*#h", "https://example.com", "https://example.com/", "http{s}?://example.com/*",
  "*://example.com/*", "https://example.com:*/*", "mailto:*", "tel:*", "file:///*",
  "rovuvirod://localhost/*", "https://u:p@localhost:3000/*", "https://[::1]:3000/*",
  "https://example.com/~user", "https://EXAMPLE.com/*", "https://example.com:443/*",
  "https://example.com/\\*", "https://example.com/(\\d+)", "https://example.com/:id/:id",
  "https://example.com/{", "/relative/*", "https://exa mple.com/*", "https://example.com:99999/*",
];

const patternCases = patterns.map((pattern) => {
  let p;
  try {
    p = new URLPattern(pattern);
  } catch (e) {
    return { pattern, error: true };
  }
  if (p.hasRegExpGroups) return { pattern, regexp: true };
  return { pattern, matches: probes.filter((u) => { try { return p.test(u); } catch { return false; } }),
           probes: probes.length };
});

fs.writeFileSync(path.join(__dirname, "url_cases.json"), JSON.stringify(urls, null, 1) + "\n");
fs.writeFileSync(path.join(__dirname, "url_pattern_cases.json"),
                 JSON.stringify({ probes, patterns: patternCases }, null, 1) + "\n");
