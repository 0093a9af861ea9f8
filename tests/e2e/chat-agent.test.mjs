// The agent loop in the real program against the real backend's offline
// model: prompts that list, read, write and run through the real tools, the
// answer summarising each result; a long chain stopping at the checkpoint and
// finishing after Continue; the conversation on disk and in the sidebar with
// its title after a restart; a kill in the middle of a streamed answer that
// leaves the conversation readable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { waitUntil } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { ChatPanel, chatFixture, restart, Sidebar, startSignedIn } from './lib/chat.mjs';
import { readContract } from './lib/contract.mjs';

const fx = chatFixture();
// The prompts the backend's own tests check the offline model's tool calls with.
const COMMANDS = readContract('offline-model-commands.json').cases;
const command = (tool, match = () => true) => COMMANDS.find((c) => c.tool === tool && match(c));

const historyDir = (app) => path.join(app.dirs.XDG_DATA_HOME, 'vexal-ide', 'chat-history');
const stem = (id) => id.replace(/[^A-Za-z0-9_-]/g, '') || 'default';
const storedList = (app, id) => JSON.parse(fs.readFileSync(path.join(historyDir(app), `${stem(id)}.json`), 'utf8'));

let app;
let chat;
let sidebar;
let toolConversation;

/** The id of the conversation on screen, once the sidebar lists it. */
async function currentConversation() {
  return waitUntil(async () => (await sidebar.rows()).find((r) => r.current)?.id, { what: 'the conversation listed' });
}

test('list, read, write and run: each tool runs for real and the answer sums up its result', async () => {
  app = await startSignedIn(fx);
  chat = new ChatPanel(app.driver);
  sidebar = new Sidebar(app.driver);

  const ls = command('list_directory', (c) => c.prompt === 'ls');
  let list = await chat.send(ls.prompt);
  assert.match(list.at(-1).text, /The folder .* holds \d+ entr/);
  assert.match(list.at(-1).text, /README\.md/);

  list = await chat.send('read README.md');
  assert.match(list.at(-1).text, /reads:/);
  assert.match(list.at(-1).text, /# Demo/);

  const write = command('write_file');
  const [first, ...rest] = write.prompt.split('\n');
  list = await chat.sendLines([first, ...rest]);
  assert.match(list.at(-1).text, /Wrote \d+ bytes/);
  const written = path.join(fx.project, write.args.path);
  assert.equal(fs.readFileSync(written, 'utf8'), write.args.content);

  list = await chat.send('run echo hello-from-the-agent');
  assert.match(list.at(-1).text, /ended with exit code 0/);
  assert.match(list.at(-1).text, /hello-from-the-agent/);

  const rows = await chat.toolRows();
  assert.deepEqual(
    rows.map((r) => r.status),
    ['done', 'done', 'done', 'done'],
  );
  screenshot(app, 'agent-tools');

  // On disk: every turn, the hidden results included, with the recorded tool calls.
  toolConversation = await currentConversation();
  await waitUntil(() => storedList(app, toolConversation).length === 16, { what: 'the whole conversation stored' });
  const stored = storedList(app, toolConversation);
  assert.deepEqual(
    stored.filter((m) => m.toolCall).map((m) => [m.toolCall.tool, m.toolCall.status]),
    [
      ['list_directory', 'done'],
      ['read_file', 'done'],
      ['write_file', 'done'],
      ['execute_command', 'done'],
    ],
  );
  assert.equal(stored.filter((m) => m.internal).length, 4);
  assert.match(stored.find((m) => m.internal).content, /^\[MCP Tool Result: list_directory]\n\{/);
});

test('a long chain stops at the checkpoint after 12 tool steps, and Continue finishes it', async () => {
  await sidebar.newConversation();
  const list = await chat.send('loop 15');
  assert.equal((await chat.toolRows()).length, 12);
  const banner = await chat.checkpoint();
  assert.match(await banner.getText(), /Execution checkpoint reached \(12 tool steps completed\)/);
  assert.match(list.at(-1).text, /step 12 of 15/);
  screenshot(app, 'agent-checkpoint');

  const before = list.length;
  await chat.clickButton(banner, 'Continue');
  const after = await chat.waitForAnswer(before);
  assert.match(after.at(-1).text, /all 15 steps are done/);
  assert.equal((await chat.toolRows()).length, 15);
  assert.equal(await chat.hasCheckpoint(), false);
});

test('after a restart the conversation is listed with its title and opens as it was', async () => {
  const titleFile = path.join(historyDir(app), `${stem(toolConversation)}.title`);
  await waitUntil(() => fs.existsSync(titleFile), { what: 'the title stored' });
  const title = fs.readFileSync(titleFile, 'utf8');
  assert.notEqual(title, '');
  const stored = storedList(app, toolConversation);

  app = await restart(app, fx.apps);
  chat = new ChatPanel(app.driver);
  sidebar = new Sidebar(app.driver);
  const row = await waitUntil(async () => (await sidebar.rows()).find((r) => r.id === toolConversation), {
    what: 'the conversation in the sidebar',
  });
  assert.equal(row.title, title);
  await sidebar.open(toolConversation);
  await waitUntil(async () => (await chat.messages()).length === stored.filter((m) => !m.internal).length, {
    what: 'the conversation shown',
  });
  const shown = await chat.messages();
  assert.deepEqual(
    shown.filter((m) => m.role === 'user').map((m) => m.text),
    stored.filter((m) => m.role === 'user' && !m.internal).map((m) => m.content),
  );
  assert.deepEqual(
    (await chat.toolRows()).map((r) => r.status),
    ['done', 'done', 'done', 'done'],
  );
  screenshot(app, 'agent-restored');
});

test('a kill in the middle of a streamed answer leaves the conversation readable', async () => {
  await sidebar.newConversation();
  await chat.send('hello');
  const id = await currentConversation();
  await chat.start('slow');
  // The answer has streamed for a while and a save holding some of it is on disk.
  await waitUntil(
    () => {
      try {
        return /Chunk 3 of 60/.test(storedList(app, id).at(-1)?.content ?? '');
      } catch {
        return false;
      }
    },
    { timeout: 20000, what: 'a part of the answer stored' },
  );
  const beforeKill = storedList(app, id);

  app = await restart(app, fx.apps, { kill: true });
  chat = new ChatPanel(app.driver);
  sidebar = new Sidebar(app.driver);
  await waitUntil(async () => (await sidebar.rows()).some((r) => r.id === id), { what: 'the conversation listed' });
  const after = storedList(app, id);
  // Every message that was complete before the kill is there as it was.
  assert.deepEqual(after.slice(0, 3), beforeKill.slice(0, 3));
  assert.deepEqual(
    after.slice(0, 3).map((m) => m.role),
    ['user', 'assistant', 'user'],
  );
  assert.equal(after[2].content, 'slow');
  assert.match(after[3].content, /^Chunk 1 of 60\.\n/);

  await sidebar.open(id);
  await waitUntil(async () => (await chat.messages()).length === 4, { what: 'the conversation shown' });
  const shown = await chat.messages();
  assert.deepEqual(
    shown.map((m) => m.role),
    ['user', 'assistant', 'user', 'assistant'],
  );
  assert.match(shown[3].text, /Chunk 3 of 60/);
  // It goes on: a new prompt is answered in the same conversation.
  const list = await chat.send('hello again');
  assert.match(list.at(-1).text, /You wrote:/);
  screenshot(app, 'agent-after-kill');
});
