// The agent's tools in the real program: the backend session that the
// workbench opens for a project gets the tool list the page read from the real
// bridge (its built-in tools and a real MCP server's) and the active-skills
// block of the skills that are switched on (the real backend records both);
// the offline model's tool calls of each built-in kind run on this machine and
// an MCP tool runs through the bridge; with the bridge gone, a new session
// gets the five built-in tools alone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';
import { BRIDGE_ORIGIN, repoRoot, startApp, waitUntil } from './lib/app.mjs';
import { startBackend } from './lib/backend.mjs';
import { ChatPanel } from './lib/chat.mjs';
import { haveTool } from './lib/desktop.mjs';
import { chord, storeSessionAndProjects } from './lib/pages.mjs';

const everything = path.join(
  repoRoot,
  'bridge/tests/servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js',
);
const BUILTIN_NAMES = ['execute_command', 'run_command', 'write_file', 'read_file', 'list_directory'];

let backend;
let user;
let scratch;
let app;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-tools-'));
  backend = await startBackend();
  user = backend.addUser({ email: 'ada@example.com', password: 'tools pass phrase', plan: 'pro' });
});

after(async () => {
  await app?.stop();
  await backend?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

const haveSqlite = haveTool('sqlite3', '-version');

/** The backend's sessions of a project, oldest first, with what they received. */
function sessionsOf(project) {
  const sql = `SELECT tools_json, skills_prompt FROM ide_sessions WHERE project_path = '${project.replace(/'/g, "''")}' ORDER BY created_at, rowid`;
  const out = execFileSync('sqlite3', ['-readonly', '-json', backend.db, sql], { encoding: 'utf8' }).trim();
  return (out ? JSON.parse(out) : []).map((r) => ({
    tools: JSON.parse(r.tools_json).map((t) => t.name),
    skillsPrompt: r.skills_prompt,
  }));
}

/** A request of the page to the bridge, with the token it read from the host. */
async function pageFetch(pathname, { method = 'GET', body, token }) {
  return app.driver.executeAsyncScript(
    `const [origin, pathname, method, body, token, done] = arguments;
     fetch(origin + pathname, {
       method,
       headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token, 'x-vexal-bridge-token': token },
       body: body === null ? undefined : JSON.stringify(body),
     }).then(async (r) => done({ status: r.status, body: await r.json().catch(() => null) }),
             (e) => done({ status: 0, error: String(e) }));`,
    BRIDGE_ORIGIN,
    pathname,
    method,
    body ?? null,
    token,
  );
}

test('the session’s tools and skills, a tool call of each kind, an MCP tool through the bridge, and the built-ins without it', async (t) => {
  if (!haveSqlite || !fs.existsSync(everything)) {
    t.skip('needs sqlite3 and bridge/tests/servers/node_modules (scripts/setup.sh)');
    return;
  }
  const project = path.join(scratch, 'tools-app');
  fs.mkdirSync(project);
  app = await startApp({ bridge: 'real' });
  const d = app.driver;

  // A real MCP server, added through the bridge as the MCP tab adds one.
  const token = (await app.invoke('get_bridge_token')).value;
  const added = await waitUntil(
    async () => {
      const r = await pageFetch('/servers', {
        method: 'POST',
        token,
        body: { name: 'Everything', type: 'stdio', command: process.execPath, args: [everything, 'stdio'] },
      });
      return r.status === 201 ? r.body.server : null;
    },
    { what: 'the bridge to add the server', timeout: 30000 },
  );
  await waitUntil(
    async () => (await pageFetch('/tools', { token })).body?.tools?.some((x) => x.name === `${added.id}__echo`),
    { what: "the server's tools", timeout: 30000 },
  );

  // Signed in with a project; Ponytail switched off as the Skills tab stores it.
  await storeSessionAndProjects(app, {
    token: backend.issueToken(user.email),
    email: user.email,
    recents: [{ name: 'tools-app', path: project, lastOpened: 1 }],
    activeRoot: project,
  });
  await d.executeScript(
    `localStorage.setItem('vexal_ide_skills', arguments[0]);
     location.reload();`,
    JSON.stringify([{ id: 'ponytail', enabled: false }]),
  );

  const [first] = await waitUntil(() => (sessionsOf(project).length ? sessionsOf(project) : null), {
    what: 'the backend session of the project',
    timeout: 30000,
  });
  assert.deepEqual(first.tools.slice(0, 5), BUILTIN_NAMES);
  assert.ok(first.tools.includes(`${added.id}__echo`), first.tools.join(', '));
  assert.ok(
    first.skillsPrompt.startsWith(
      '\n--- ACTIVE SKILLS & EXPERTISE ---\n[SKILL: UI/UX Pro Max (ui-ux-pro-max)]\n=== SKILL: UI/UX PRO MAX DESIGN INTELLIGENCE ===\n',
    ),
    JSON.stringify(first.skillsPrompt.slice(0, 200)),
  );
  assert.doesNotMatch(first.skillsPrompt, /ponytail/i);

  // The model's tool calls of each built-in kind run on this machine.
  const chat = new ChatPanel(d);
  await chat.sendLines(['write notes/a.md', '```md', '# Notes', 'written by the agent', '```']);
  assert.equal(fs.readFileSync(path.join(project, 'notes/a.md'), 'utf8'), '# Notes\nwritten by the agent\n');
  const lastText = async () => (await chat.messages()).at(-1).text;
  await chat.send('read notes/a.md');
  assert.match(await lastText(), /written by the agent/);
  await chat.send('ls notes');
  assert.match(await lastText(), /holds 1 entry:\s*a\.md/);
  await chat.send('run echo from the shell && pwd');
  assert.match(await lastText(), new RegExp(`exit code 0[\\s\\S]*from the shell\\s*${project}`));
  // An MCP tool runs through the bridge the program started.
  await chat.send(`call ${added.id}__echo {"message": "through the bridge"}`);
  assert.match(await lastText(), /Echo: through the bridge/);
  // Five tool calls, five rows, each done.
  assert.deepEqual(
    await d.executeScript(
      `return [...document.querySelectorAll('[data-testid="tool-call-row"]')].map((r) => r.dataset.status);`,
    ),
    ['done', 'done', 'done', 'done', 'done'],
  );

  // The bridge gone: a new conversation's session gets the built-in tools alone.
  for (const pid of app.bridgePids) process.kill(pid, 'SIGTERM');
  await waitUntil(async () => (await pageFetch('/tools', { token })).status === 0, { what: 'the bridge to stop' });
  await chord(d, Key.CONTROL, Key.SHIFT, 'o');
  const second = await waitUntil(() => sessionsOf(project)[1] ?? null, { what: 'a new backend session' });
  assert.deepEqual(second.tools, BUILTIN_NAMES);
  assert.equal(second.skillsPrompt, first.skillsPrompt);
});
