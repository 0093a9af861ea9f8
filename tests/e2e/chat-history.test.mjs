// Conversations kept across starts, in the real program against the real
// backend's offline model: a plan card of a conversation opened again from
// the sidebar waits for a click (no countdown), and a conversation deleted
// from the sidebar takes its files with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { waitUntil } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { ChatPanel, chatFixture, restart, Sidebar, startSignedIn } from './lib/chat.mjs';

const fx = chatFixture();

const historyDir = (app) => path.join(app.dirs.XDG_DATA_HOME, 'vexal-ide', 'chat-history');
// A session id's file stem in the store.
const stem = (id) => id.replace(/[^A-Za-z0-9_-]/g, '') || 'default';

let app;
let chat;
let sidebar;
let conversations;

test('a plan card of a conversation opened again waits for a click', async () => {
  app = await startSignedIn(fx);
  chat = new ChatPanel(app.driver);
  sidebar = new Sidebar(app.driver);
  await chat.send('hello');
  await waitUntil(async () => (await sidebar.rows()).some((r) => r.current), { what: 'the first conversation listed' });
  const first = (await sidebar.rows()).find((r) => r.current).id;
  await sidebar.newConversation();
  await chat.send('plan');
  await chat.card('plan');
  await waitUntil(async () => (await sidebar.rows()).some((r) => r.current && r.id !== first), {
    what: 'the second conversation listed',
  });
  const second = (await sidebar.rows()).find((r) => r.current).id;
  conversations = { first, second };

  // Same home, program started again: a new conversation opens; the earlier ones are in the sidebar.
  app = await restart(app, fx.apps);
  chat = new ChatPanel(app.driver);
  sidebar = new Sidebar(app.driver);
  await waitUntil(async () => (await sidebar.rows()).length === 2, { what: 'the earlier conversations' });
  await sidebar.open(second);
  const card = await chat.card('plan');
  screenshot(app, 'sidebar');
  // Shown again, but it does not approve by itself: no countdown.
  assert.equal((await card.findElements(By.css('[data-testid="plan-countdown"]'))).length, 0);
  assert.deepEqual(
    (await chat.messages()).map((m) => m.role),
    ['user', 'assistant'],
  );
});

test('deleting a conversation from the sidebar removes its files', async () => {
  const { first, second } = conversations;
  const files = (id) => ['.json', '.title', '.project'].map((ext) => path.join(historyDir(app), stem(id) + ext));
  for (const file of [...files(first), ...files(second)]) assert.ok(fs.existsSync(file), `${file} before`);
  await sidebar.delete(first);
  await waitUntil(async () => !(await sidebar.rows()).some((r) => r.id === first), { what: 'the row to go' });
  for (const file of files(first)) assert.equal(fs.existsSync(file), false, `${file} after`);
  for (const file of files(second)) assert.ok(fs.existsSync(file), `${file} kept`);
  // The conversation on screen was another one and stays.
  assert.equal(await chat.hasCard(), true);
});
