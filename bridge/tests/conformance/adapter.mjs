#!/usr/bin/env node
// The bridge as the MCP client that the official conformance suite drives. The suite runs
// `node adapter.mjs <server url>` for each client scenario; this starts the real bridge
// (VEXAL_BRIDGE_BIN) on a free loopback port with a home of its own, adds the suite's server as
// the page does (POST /servers), calls each tool the server lists through POST /call with
// arguments made from its schema, and exits non-zero when the bridge could not.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const serverUrl = process.argv[2];
const scenario = process.env.MCP_CONFORMANCE_SCENARIO ?? '';
const bridgeBin = process.env.VEXAL_BRIDGE_BIN;
if (!serverUrl || !bridgeBin) {
  console.error('usage: VEXAL_BRIDGE_BIN=<bridge> node adapter.mjs <server url>');
  process.exit(2);
}

const freePort = () =>
  new Promise((resolve, reject) => {
    const probe = createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

const token = randomBytes(32).toString('hex');
const port = await freePort();
const home = mkdtempSync(join(tmpdir(), 'vexal-conformance-'));
const bridge = spawn(bridgeBin, ['--standalone'], {
  env: {
    PATH: process.env.PATH,
    HOME: home,
    VEXAL_BRIDGE_TOKEN: token,
    VEXAL_BRIDGE_PORT: String(port),
    VEXAL_BRIDGE_HOME: join(home, '.vexal-ide'),
    VEXAL_BRIDGE_CALL_TIMEOUT_MS: '20000',
  },
  stdio: ['ignore', 'inherit', 'inherit'],
});
const exited = new Promise((resolve) => bridge.on('exit', resolve));

async function bridgeFetch(path, init = {}) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    ...init,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
  });
  return { status: res.status, body: await res.json() };
}

// A value of each argument's type, so a call passes the server's own checks.
function argsFor(schema) {
  const args = {};
  Object.entries(schema?.properties ?? {}).forEach(([name, prop], i) => {
    const type = Array.isArray(prop?.type) ? prop.type[0] : prop?.type;
    if (type === 'number' || type === 'integer') args[name] = i + 2;
    else if (type === 'boolean') args[name] = true;
    else if (type === 'array') args[name] = [];
    else if (type === 'object') args[name] = {};
    else args[name] = 'conformance';
  });
  return args;
}

async function run() {
  const deadline = Date.now() + 10000;
  for (;;) {
    try {
      if ((await bridgeFetch('/tools')).status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('the bridge did not answer within 10 s');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const added = await bridgeFetch('/servers', {
    method: 'POST',
    body: JSON.stringify({ name: 'conformance', type: 'http', url: serverUrl }),
  });
  const server = added.body.server;
  console.log(`[adapter] ${scenario}: server ${server?.status}, ${server?.toolCount} tools`);
  if (added.status !== 201 || !server?.running) throw new Error(`the server did not start: ${JSON.stringify(added.body)}`);
  const tools = (await bridgeFetch('/tools')).body.tools.filter((t) => t.serverId === server.id);
  for (const tool of tools) {
    const args = argsFor(tool.inputSchema);
    const call = await bridgeFetch('/call', { method: 'POST', body: JSON.stringify({ tool: tool.name, args }) });
    console.log(`[adapter] ${tool.name} ${JSON.stringify(args)}: ${call.status} ${JSON.stringify(call.body)}`);
    if (call.status !== 200) throw new Error(`${tool.name} failed`);
  }
}

let failure = null;
try {
  await run();
} catch (err) {
  failure = err;
}
bridge.kill('SIGTERM');
let timer;
const code = await Promise.race([exited, new Promise((resolve) => (timer = setTimeout(resolve, 15000, 'timeout')))]);
clearTimeout(timer);
if (code === 'timeout') {
  bridge.kill('SIGKILL');
  failure ??= new Error('the bridge did not stop within 15 s of SIGTERM');
}
rmSync(home, { recursive: true, force: true });
if (failure) {
  console.error(`[adapter] ${scenario}: ${failure.message}`);
  process.exit(1);
}
