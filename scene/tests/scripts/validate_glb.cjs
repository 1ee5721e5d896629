// Validates GLB files with the Khronos validator in one process.
// Usage: node validate_glb.cjs <node_modules> <file.glb>...
// Prints one JSON object: {"<file>": {"errors": [{code, message, pointer}], "infos": n}}.
'use strict';
const fs = require('fs');
const path = require('path');
const validator = require(path.join(process.argv[2], 'gltf-validator'));

async function main() {
  const out = {};
  for (const file of process.argv.slice(3)) {
    const report = await validator.validateBytes(new Uint8Array(fs.readFileSync(file)), {
      maxIssues: 0,
      externalResourceFunction: () => Promise.reject(new Error('no external resources')),
    });
    const errors = report.issues.messages
      .filter((m) => m.severity === 0)
      .map((m) => ({ code: m.code, message: m.message, pointer: m.pointer || '' }));
    out[file] = { errors, warnings: report.issues.numWarnings, messages: report.issues.messages.length };
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
