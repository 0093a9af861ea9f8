// The native stores and workspace commands, called from the page as the
// workbench calls them: chat histories on disk, the signed-in session across
// a restart, and file reads that a running shell command must not hold up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, waitUntil } from './lib/app.mjs';

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

const historyDir = (dirs) => path.join(dirs.XDG_DATA_HOME, 'vexal-ide', 'chat-history');

function ok(answer, what) {
  assert.equal(answer.ok, true, `${what}: ${JSON.stringify(answer)}`);
  return answer.value;
}

test('a history written from the page is a compact sorted array on disk and reads back equal', async () => {
  const messages = [
    { role: 'user', content: 'héllo "quoted" \u2028 line', createdAt: 1700000000000 },
    {
      role: 'assistant',
      content: 'done',
      toolCall: { tool: 'read_file', status: 'done', args: { path: 'a.txt', b: [1, { z: 1, a: 2 }] } },
      createdAt: 1700000000001,
    },
  ];
  ok(await app.invoke('write_chat_history', { sessionId: 'sess/../1 ü', messages }), 'write');
  // The file stem keeps only ASCII letters, digits, "_" and "-".
  const file = path.join(historyDir(app.dirs), 'sess1.json');
  const text = fs.readFileSync(file, 'utf8');
  assert.equal(
    text,
    '[{"content":"héllo \\"quoted\\" \u2028 line","createdAt":1700000000000,"role":"user"},' +
      '{"content":"done","createdAt":1700000000001,"role":"assistant",' +
      '"toolCall":{"args":{"b":[1,{"a":2,"z":1}],"path":"a.txt"},"status":"done","tool":"read_file"}}]',
  );
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const back = ok(await app.invoke('read_chat_history', { sessionId: 'sess/../1 ü' }), 'read');
  assert.deepEqual(back, messages);

  ok(await app.invoke('set_chat_title', { sessionId: 'sess/../1 ü', title: 'First chat' }), 'title');
  ok(
    await app.invoke('set_chat_project', { sessionId: 'sess/../1 ü', projectName: 'demo', projectPath: '/tmp/demo' }),
    'project',
  );
  const list = ok(await app.invoke('list_chat_sessions', {}), 'list');
  assert.equal(list.length, 1);
  // Key order as the page sees it (the driver's own serialisation does not keep it).
  const keys = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VEXAL_IPC__.invoke('list_chat_sessions', {}).then((r) => done(Object.keys(r.value[0]).join(',')));`,
  );
  assert.equal(keys, 'id,title,projectName,projectPath,updatedAtMs');
  assert.equal(list[0].id, 'sess1');
  assert.equal(list[0].title, 'First chat');
  assert.equal(list[0].projectPath, '/tmp/demo');
});

test('a running shell command does not hold up file reads', async () => {
  const file = path.join(app.home, 'note.txt');
  fs.writeFileSync(file, 'still readable');
  // Two endless commands started and left running.
  await app.driver.executeScript(
    `window.__sleepers = [0, 1].map(() => window.__VEXAL_IPC__.invoke('execute_shell_command', { command: 'sleep 30', cwd: null }));`,
  );
  const t0 = Date.now();
  for (let i = 0; i < 5; i++) {
    const read = ok(await app.invoke('read_workspace_file', { path: file }), 'read');
    assert.deepEqual(read, { content: 'still readable', path: file });
  }
  const listing = ok(await app.invoke('list_workspace_dir', { path: app.home }), 'list');
  assert.ok(
    listing.entries.some((e) => e.name === 'note.txt' && e.isDirectory === false),
    JSON.stringify(listing),
  );
  assert.ok(Date.now() - t0 < 10000, `reads took ${Date.now() - t0} ms while the shell slept`);
});

test('killing the program in a burst of saves leaves every history file readable', async () => {
  const burst = await startApp();
  try {
    const big = 'x'.repeat(200000);
    await burst.driver.executeScript(
      `for (let i = 0; i < 400; i++) {
         const messages = Array.from({ length: 1 + (i % 7) }, (_, j) => ({ role: 'user', content: arguments[0] + i + ':' + j, createdAt: i }));
         window.__VEXAL_IPC__.invoke('write_chat_history', { sessionId: 'burst' + (i % 4), messages });
       }`,
      big,
    );
    const dir = historyDir(burst.dirs);
    await waitUntil(() => fs.existsSync(dir) && fs.readdirSync(dir).some((f) => f.endsWith('.json')), {
      what: 'the first saves',
    });
    process.kill(burst.pid(), 'SIGKILL');
    await burst.waitForExit();
    const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json'));
    assert.ok(files.length >= 1);
    for (const f of files) {
      const messages = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'));
      assert.ok(Array.isArray(messages) && messages.length >= 1, f);
      assert.ok(
        messages.every((m) => m.content.startsWith(big)),
        `${f} holds a whole save`,
      );
    }
  } finally {
    await burst.stop();
  }
});

test('a session written by the page survives a restart and its token is not stored in the clear', async () => {
  const first = await startApp();
  const dirs = first.dirs;
  try {
    ok(
      await first.invoke('write_ide_session', { token: 'tok-123-secret', user: { plan: 'pro', email: 'a@b.c' } }),
      'write',
    );
    const file = path.join(dirs.HOME, '.vexal-ide', 'session.json');
    assert.equal(fs.readFileSync(file, 'utf8').includes('tok-123-secret'), false);
  } finally {
    await first.stop({ keepHome: true });
  }
  const second = await startApp({ dirs });
  try {
    const session = ok(await second.invoke('read_ide_session', {}), 'read');
    assert.deepEqual(session, { token: 'tok-123-secret', user: { email: 'a@b.c', plan: 'pro' } });
    assert.deepEqual(Object.keys(session), ['token', 'user']);
    ok(await second.invoke('clear_ide_session', {}), 'clear');
    assert.equal(ok(await second.invoke('read_ide_session', {}), 'read after clear'), null);
  } finally {
    await second.stop();
  }
});
