// The real MCP bridge that the program starts beside itself, reached from the
// page as the page reaches it: the token from the native command, fetches to
// 127.0.0.1:3199 from the app's origin, a real MCP server added and called.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BRIDGE_ORIGIN, startApp, repoRoot, waitUntil } from './lib/app.mjs';

const everything = path.join(
  repoRoot,
  'bridge/tests/servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js',
);

let app;
before(async () => {
  app = await startApp({ bridge: 'real' });
});
after(async () => {
  await app?.stop();
});

// Runs fetch in the page against the bridge and gives back status and JSON body.
async function pageFetch(pathname, { method = 'GET', body, token } = {}) {
  return app.driver.executeAsyncScript(
    `const [origin, pathname, method, body, token, done] = arguments;
     const headers = { 'Content-Type': 'application/json' };
     if (token) { headers['Authorization'] = 'Bearer ' + token; headers['x-vexal-bridge-token'] = token; }
     fetch(origin + pathname, { method, headers, body: body === null ? undefined : JSON.stringify(body) })
       .then(async (r) => done({ status: r.status, body: await r.json().catch(() => null) }),
             (e) => done({ status: 0, error: String(e) }));`,
    BRIDGE_ORIGIN,
    pathname,
    method,
    body ?? null,
    token ?? null,
  );
}

test('the page reaches the bridge with the token the program made, and only with it', async () => {
  const answer = await app.invoke('get_bridge_token');
  assert.equal(answer.ok, true, JSON.stringify(answer));
  const token = answer.value;
  const tools = await waitUntil(
    async () => {
      const r = await pageFetch('/tools', { token });
      return r.status === 200 ? r : null;
    },
    { what: 'the bridge to answer the page', timeout: 60000 },
  );
  const names = tools.body.tools.map((t) => t.name);
  assert.deepEqual(names.slice(0, 5), ['execute_command', 'run_command', 'write_file', 'read_file', 'list_directory']);

  // A refusal is readable by the page (CORS on the 401 too), not a network error.
  const refused = await pageFetch('/tools', { token: '0'.repeat(64) });
  assert.equal(refused.status, 401, JSON.stringify(refused));
  const anonymous = await pageFetch('/tools');
  assert.equal(anonymous.status, 401, JSON.stringify(anonymous));
});

test('an MCP server added from the page lists its tools and answers a call through the bridge', async (t) => {
  if (!fs.existsSync(everything)) {
    t.skip('bridge/tests/servers has no node_modules (npm ci there)');
    return;
  }
  const token = (await app.invoke('get_bridge_token')).value;
  const add = await pageFetch('/servers', {
    method: 'POST',
    token,
    body: { name: 'Everything', type: 'stdio', command: process.execPath, args: [everything, 'stdio'] },
  });
  assert.equal(add.status, 201, JSON.stringify(add));
  const id = add.body.server.id;
  await waitUntil(
    async () => {
      const r = await pageFetch('/tools', { token });
      return r.body?.tools?.some((x) => x.name === `${id}__echo`);
    },
    { what: "the server's tools", timeout: 60000 },
  );
  const echo = await pageFetch('/call', {
    method: 'POST',
    token,
    body: { tool: `${id}__echo`, args: { message: 'from the page' } },
  });
  assert.equal(echo.status, 200, JSON.stringify(echo));
  assert.match(JSON.stringify(echo.body.result), /Echo: from the page/);

  // The server list is kept where the bridge keeps it, private to the user.
  const saved = path.join(app.home, '.vexal-ide', 'mcp-servers.json');
  assert.match(fs.readFileSync(saved, 'utf8'), /Everything/);
  assert.equal(fs.statSync(saved).mode & 0o777, 0o600);

  // Removed, it is gone from the list, the tools and the kept file at once.
  const removed = await pageFetch(`/servers/${encodeURIComponent(id)}`, { method: 'DELETE', token });
  assert.deepEqual(removed, { status: 200, body: { ok: true } });
  const servers = await pageFetch('/servers', { token });
  assert.equal(servers.status, 200, JSON.stringify(servers));
  assert.equal(JSON.stringify(servers.body).includes(id), false, JSON.stringify(servers.body));
  const after = await pageFetch('/tools', { token });
  assert.equal(
    after.body.tools.some((x) => x.name.startsWith(`${id}__`)),
    false,
    after.body.tools.map((x) => x.name).join(' '),
  );
  assert.doesNotMatch(fs.readFileSync(saved, 'utf8'), /Everything/);
});
