// Two backend nodes on one PostgreSQL database, as a deployment runs them: the user signs in
// on node A (the page's default origin), chats, switches to node B in the Server & Regions
// tab and goes on in the same conversation and IDE session, which B serves from the shared
// database; one quota counts both. A token ended through one node is refused by the other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { appPool, PORTS, waitUntil } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { startBackend, BACKEND_ORIGIN } from './lib/backend.mjs';
import { ChatPanel, Sidebar } from './lib/chat.mjs';
import { startPostgres } from './lib/postgres.mjs';
import { SettingsView, SignInScreen, Workbench, xpText } from './lib/pages.mjs';

// The other port the page's security policy admits: the development server's.
const NODE_B_ORIGIN = `http://127.0.0.1:${PORTS.devServer}`;
const NODES = [
  { id: 'node-a', url: BACKEND_ORIGIN, region: 'na', label: 'Node A (Virginia)' },
  { id: 'node-b', url: NODE_B_ORIGIN, region: 'eu', label: 'Node B (Frankfurt)' },
];
const USER = { email: 'two-nodes@example.com', password: 'one database, two nodes' };

const apps = appPool();
let pg;
let nodeA;
let nodeB;
let scratch;

before(async () => {
  pg = startPostgres();
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-two-nodes-'));
  // The key that seals two-factor secrets: one file, a copy on every node.
  const dataKeyFile = path.join(scratch, 'data.key');
  const shared = { database: pg.url, dataKeyFile, nodes: NODES };
  nodeA = await startBackend(shared);
  nodeB = await startBackend({ ...shared, port: PORTS.devServer });
  nodeA.addUser({ ...USER, plan: 'pro' });
});

after(async () => {
  await apps.stopAll();
  await nodeA?.stop();
  await nodeB?.stop();
  pg?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

/** The chat requests a node served, by IDE session id, from its request log. */
function chatsServed(node) {
  return [...node.log().matchAll(/POST \/ide\/v1\/sessions\/([^/\s]+)\/chat (\d+)/g)].map((m) => ({
    session: m[1],
    status: Number(m[2]),
  }));
}

const sessionsCreated = (node) => [...node.log().matchAll(/POST \/ide\/v1\/sessions (\d+)/g)].length;

async function quotaOn(node, token) {
  const r = await fetch(`${node.origin}/ide/v1/quota`, { headers: { Authorization: `Bearer ${token}` } });
  return { status: r.status, body: await r.json() };
}

test('sign in on node A, chat, switch to node B in the regions tab and go on in the same conversation and IDE session', async () => {
  const app = await apps.launch();
  const d = app.driver;
  await new SignInScreen(d).signInWithPassword(USER.email, USER.password);
  await new Workbench(app).waitUntilShown();
  const chat = new ChatPanel(d);

  let list = await chat.send('hello from node A');
  assert.match(list.at(-1).text, /You wrote:[\s\S]*hello from node A/);
  const onA = chatsServed(nodeA);
  assert.equal(onA.length, 1, nodeA.log());
  assert.equal(onA[0].status, 200);
  const session = onA[0].session;
  assert.equal(sessionsCreated(nodeA), 1, 'the IDE session was made on A');
  assert.deepEqual(chatsServed(nodeB), []);

  // Server & Regions: the directory lists both nodes; choosing B makes it the active connection.
  const settings = new SettingsView(d);
  await settings.openOn('Server & Regions');
  const cardB = By.xpath(`//*[@role="button"][.//*[normalize-space(text())="${NODES[1].label}"]]`);
  await waitUntil(async () => (await d.findElements(cardB)).length > 0, { what: "node B's card" });
  await d.findElement(cardB).click();
  const active = await d.findElement(xpText('Active Connection')).findElement(By.xpath('..'));
  await waitUntil(async () => (await active.getText()).includes(NODES[1].label), { what: 'node B active' });
  assert.equal(await d.executeScript(`return localStorage.getItem('vexal_selected_backend_url');`), NODE_B_ORIGIN);
  screenshot(app, 'two-nodes-regions');
  await settings.close();

  list = await chat.send('and on from node B');
  assert.match(list.at(-1).text, /You wrote:[\s\S]*and on from node B/);
  const texts = list.map((m) => m.text);
  assert.ok(
    texts.some((t) => t.includes('hello from node A')),
    'the conversation goes on: the first exchange is still there',
  );
  assert.equal((await new Sidebar(d).rows()).length, 1, 'one conversation');
  screenshot(app, 'two-nodes-continued-on-b');

  // B served the turn on the IDE session made on A; A served nothing more.
  assert.deepEqual(chatsServed(nodeB), [{ session, status: 200 }], nodeB.log());
  assert.equal(sessionsCreated(nodeB), 0, 'no new IDE session on B');
  assert.equal(chatsServed(nodeA).length, 1);

  // One quota: both nodes read the usage of both turns.
  const { token } = (await app.invoke('read_ide_session', {})).value;
  const [a, b] = await Promise.all([quotaOn(nodeA, token), quotaOn(nodeB, token)]);
  assert.equal(a.status, 200);
  assert.deepEqual(a.body, b.body);
  assert.ok(a.body.quota.fiveHour.used > 0);

  // The database password is in no node's log.
  for (const node of [nodeA, nodeB]) assert.ok(!node.log().includes(pg.password), 'the password stays out of the log');
  await apps.stop(app);
});

test("a sign-in ended through node B is refused by node A (the account page's sign-out)", async () => {
  // The IDE's own sign-out only forgets the session on this machine; the account page's
  // sign-out ends its token on the server: through B here, and A refuses it at once.
  const form = async (node, pathname, fields, cookies) => {
    const r = await fetch(`${node.origin}${pathname}`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: cookies.join('; ') },
      body: new URLSearchParams(fields),
    });
    return { status: r.status, cookies: r.headers.getSetCookie().map((c) => c.split(';')[0]) };
  };
  const first = await fetch(`${nodeB.origin}/settings`);
  const formCookie = first.headers.getSetCookie().map((c) => c.split(';')[0])[0];
  const formToken = formCookie.split('=')[1];
  const signIn = await form(nodeB, '/settings/sign-in', { ...USER, form: formToken }, [formCookie]);
  assert.equal(signIn.status, 303);
  const account = signIn.cookies.find((c) => c.startsWith('vexal_account='));
  assert.ok(account, 'the page signed in');
  const token = account.split('=')[1];
  assert.equal((await quotaOn(nodeA, token)).status, 200, 'A takes the token B issued');

  const out = await form(nodeB, '/settings/sign-out', { form: formToken }, [formCookie, account]);
  assert.equal(out.status, 303);
  const refused = await quotaOn(nodeA, token);
  assert.equal(refused.status, 401);
  assert.equal(refused.body.error.message, 'Your session has expired. Sign out and sign in again.');
});
