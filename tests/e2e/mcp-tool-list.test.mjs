// A tool list that changes while the assistant works reaches the model: the offline model calls
// a real MCP server's tool (the bridge's fixture server over stdio) that adds a tool and
// announces it; the bridge names the changed list in the call's answer, and the page pushes the
// session's context again, so the backend session holds the new tool without another prompt.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { BRIDGE_ORIGIN, repoRoot, startApp, waitUntil } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { startBackend } from './lib/backend.mjs';
import { ChatPanel } from './lib/chat.mjs';
import { haveTool } from './lib/desktop.mjs';
import { storeSessionAndProjects } from './lib/pages.mjs';

const fixtureServer = path.join(repoRoot, 'bridge/tests/servers/fake-mcp.js');

let backend;
let user;
let scratch;
let app;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-tool-list-'));
  backend = await startBackend();
  user = backend.addUser({ email: 'lin@example.com', password: 'tool list pass phrase', plan: 'pro' });
});

after(async () => {
  await app?.stop();
  await backend?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

/** The tool names of the project's newest backend session, or null before there is one. */
function newestSessionTools(project) {
  const sql = `SELECT tools_json FROM ide_sessions WHERE project_path = '${project.replace(/'/g, "''")}' ORDER BY created_at DESC, rowid DESC LIMIT 1`;
  const out = execFileSync('sqlite3', ['-readonly', '-json', backend.db, sql], { encoding: 'utf8' }).trim();
  return out ? JSON.parse(JSON.parse(out)[0].tools_json).map((t) => t.name) : null;
}

test('a tool that adds tools to its server: the session gets the new list before the next prompt', async (t) => {
  if (!haveTool('sqlite3', '-version')) {
    t.skip('needs sqlite3 (scripts/setup.sh)');
    return;
  }
  const project = path.join(scratch, 'tool-list-app');
  fs.mkdirSync(project);
  app = await startApp({ bridge: 'real' });
  const d = app.driver;
  const token = (await app.invoke('get_bridge_token')).value;
  const added = await waitUntil(
    () =>
      d.executeAsyncScript(
        `const [origin, token, server, done] = arguments;
         fetch(origin + '/servers', {
           method: 'POST',
           headers: { 'Content-Type': 'application/json', 'x-vexal-bridge-token': token },
           body: JSON.stringify(server),
         }).then(async (r) => done(r.status === 201 ? (await r.json()).server : null), () => done(null));`,
        BRIDGE_ORIGIN,
        token,
        { name: 'Fake', type: 'stdio', command: process.execPath, args: [fixtureServer] },
      ),
    { what: 'the bridge to add the server', timeout: 30000 },
  );
  assert.equal(added.running, true, JSON.stringify(added));

  await storeSessionAndProjects(app, {
    token: backend.issueToken(user.email),
    email: user.email,
    recents: [{ name: 'tool-list-app', path: project, lastOpened: 1 }],
    activeRoot: project,
  });
  await d.executeScript('location.reload();');
  const first = await waitUntil(() => newestSessionTools(project), { what: 'the backend session', timeout: 30000 });
  assert.ok(first.includes('fake__echo'), first.join(', '));
  assert.ok(!first.includes('fake__added-13'), first.join(', '));

  const chat = new ChatPanel(d);
  await chat.send('call fake__change-tools {}');
  assert.match((await chat.messages()).at(-1).text, /changed/);
  screenshot(app, 'mcp-tool-list-changed');
  await waitUntil(() => newestSessionTools(project)?.includes('fake__added-13'), {
    what: 'the new tool in the backend session',
    timeout: 20000,
  });
});
