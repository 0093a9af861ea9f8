// The command channel, the access list, the window commands and the setup hook.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { childrenOf, startApp, waitUntil, xWindowsOf } from './lib/app.mjs';

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function xState(id) {
  const wmState = execFileSync('xprop', ['-id', id, 'WM_STATE', '_NET_WM_STATE'], { encoding: 'utf8' });
  return {
    iconic: /window state: Iconic/.test(wmState),
    maximized: /_NET_WM_STATE_MAXIMIZED_VERT/.test(wmState) && /_NET_WM_STATE_MAXIMIZED_HORZ/.test(wmState),
  };
}

let app;
before(async () => {
  // An existing token file with loose modes is replaced by a private one.
  app = await startApp({
    prepare: (dirs) => {
      fs.mkdirSync(path.join(dirs.HOME, '.vexal-ide'), { mode: 0o755 });
      fs.writeFileSync(path.join(dirs.HOME, '.vexal-ide', 'bridge.token'), 'old', { mode: 0o644 });
      fs.writeFileSync(
        path.join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
        '[Default Applications]\ntext/plain=other.desktop\n\n[Added Associations]\nx-scheme-handler/https=browser.desktop;\n',
      );
    },
  });
});
after(async () => {
  await app?.stop();
});

test('the first get_bridge_token answers the token of the file and of the bridge', async () => {
  const answer = await app.invoke('get_bridge_token');
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.match(answer.value, /^[0-9a-f]{64}$/);
  const file = path.join(app.home, '.vexal-ide', 'bridge.token');
  assert.equal(fs.readFileSync(file, 'utf8'), answer.value);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);
  const bridge = await waitUntil(() => app.bridge(), { what: 'the bridge stub' });
  assert.equal(bridge.token, answer.value);
  assert.equal(bridge.argc, '0');
  assert.equal(bridge.stdin, 'eof');
  assert.equal((await app.invoke('get_bridge_token')).value, answer.value, 'the same token all run long');
});

test('the access list refuses what it does not grant, with the name as sent', async () => {
  const cases = [
    ['plugin:window|set_size', 'Command plugin:window|set_size not allowed by ACL'],
    ['plugin:fs|remove', 'Command plugin:fs|remove not allowed by ACL'],
    ['Minimize_window', 'Command Minimize_window not allowed by ACL'],
    ['minimize_window ', 'Command minimize_window  not allowed by ACL'],
    ['plugin:fs|scope-app-index', 'Command scope-app-index not found'],
  ];
  for (const [cmd, text] of cases) {
    const r = await app.invoke(cmd, {});
    assert.deepEqual(r, { ok: false, error: text }, cmd);
  }
  const r = await app.invoke('set_chat_title', { title: 'x' });
  assert.equal(
    r.error,
    'invalid args `sessionId` for command `set_chat_title`: command set_chat_title missing required key sessionId',
  );
  const ws = await app.invoke('get_default_workspace');
  assert.equal(ws.ok, true);
  assert.equal(typeof ws.value, 'string');
});

test('Ctrl+Shift+I opens the developer tools and closes them again', async () => {
  const { Key } = await import('selenium-webdriver');
  const press = () =>
    app.driver
      .actions()
      .keyDown(Key.CONTROL)
      .keyDown(Key.SHIFT)
      .sendKeys('i')
      .keyUp(Key.SHIFT)
      .keyUp(Key.CONTROL)
      .perform();
  // The inspector docks below the page, which leaves the page less height.
  const height = () => app.driver.executeScript('return window.innerHeight');
  const full = await height();
  await press();
  await waitUntil(async () => (await height()) < full, { what: 'the inspector to open' });
  await press();
  await waitUntil(async () => (await height()) === full, { what: 'the inspector to close' });
});

test('a call without the channel key or past the nesting limit is refused', async () => {
  const forged = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.webkit.messageHandlers.vexal.postMessage({ key: 'x'.repeat(64), cmd: 'get_bridge_token', args: '{}' })
      .then((t) => done(JSON.parse(t)), (e) => done({ transport: String(e) }));`);
  assert.equal(forged.ok, false);
  assert.doesNotMatch(JSON.stringify(forged), /[0-9a-f]{64}/);
  let deep = 'null';
  for (let i = 0; i < 300; i++) deep = `[${deep}]`;
  const r = await app.driver.executeAsyncScript(
    `
    const done = arguments[arguments.length - 1];
    window.__VEXAL_IPC__.invoke('write_chat_history', { sessionId: 's', messages: JSON.parse(arguments[0]) }).then(done);`,
    deep,
  );
  assert.equal(r.ok, false);
  assert.match(r.error, /recursion limit exceeded/);
});

test('window buttons minimize, maximize and restore; two quick toggles end where they began', async () => {
  const [win] = xWindowsOf(app.pid());
  assert.ok(win);
  assert.equal((await app.invoke('toggle_maximize_window')).ok, true);
  await waitUntil(() => xState(win.id).maximized, { what: 'maximized' });
  await app.invoke('toggle_maximize_window');
  await waitUntil(() => !xState(win.id).maximized, { what: 'restored' });
  await app.invoke('toggle_maximize_window');
  await app.invoke('toggle_maximize_window');
  // The window manager takes the requests in order: once the minimize asked after the two
  // toggles has landed, so have they.
  assert.equal((await app.invoke('minimize_window')).ok, true);
  await waitUntil(() => xState(win.id).iconic, { what: 'minimized' });
  assert.equal(xState(win.id).maximized, false);
});

test('the deep-link scheme is registered for the user, other associations kept', () => {
  const env = { ...process.env, ...app.dirs, XDG_DATA_DIRS: '/usr/share' };
  const desktop = path.join(app.dirs.XDG_DATA_HOME, 'applications', 'com.vexal.ide.desktop');
  execFileSync('desktop-file-validate', [desktop]);
  const text = fs.readFileSync(desktop, 'utf8');
  assert.match(text, /^MimeType=x-scheme-handler\/vexalide;$/m);
  assert.match(text, /^Exec=".*\/app\/vexal-ide" %u$/m);
  const handler = execFileSync('gio', ['mime', 'x-scheme-handler/vexalide'], { env, encoding: 'utf8' });
  assert.match(handler, /Default application for .x-scheme-handler\/vexalide.: com\.vexal\.ide\.desktop/);
  const list = fs.readFileSync(path.join(app.dirs.XDG_CONFIG_HOME, 'mimeapps.list'), 'utf8');
  assert.match(list, /text\/plain=other\.desktop/);
  assert.match(list, /x-scheme-handler\/https=browser\.desktop;/);
});

test('a long shell command does not hold up file reads; answers reach their own calls', async () => {
  const file = path.join(app.home, 'note.txt');
  fs.writeFileSync(file, 'note');
  const r = await app.driver.executeAsyncScript(
    `
    const done = arguments[arguments.length - 1];
    const ipc = window.__VEXAL_IPC__;
    const order = [];
    const slow = ipc.invoke('execute_shell_command', { command: 'sleep 1.5; printf slow' }).then((r) => (order.push('slow'), r));
    const blocked = ipc.invoke('execute_shell_command', { command: 'sleep 1.5; printf also' });
    const fast = ipc.invoke('read_workspace_file', { path: arguments[0] }).then((r) => (order.push('fast'), r));
    Promise.all([slow, fast, blocked]).then(([s, f, b]) => done({ order, s, f, b, keys: Object.keys(s.value) }));`,
    file,
  );
  assert.deepEqual(r.order, ['fast', 'slow']);
  assert.equal(r.f.value.content, 'note');
  assert.equal(r.s.value.stdout, 'slow');
  assert.equal(r.b.value.stdout, 'also');
  assert.deepEqual(r.keys, ['command', 'exitCode', 'stderr', 'stdout', 'success']);
});

test('an answer that arrives after a reload is dropped: the reloaded page gets only its own', async () => {
  const d = app.driver;
  const gates = fs.mkdtempSync(path.join(app.home, 'late-'));
  // Each command waits for its gate file, then says who it is.
  const gated = (name) => `until [ -e '${path.join(gates, name)}' ]; do sleep 0.02; done; printf ${name}`;
  await d.executeScript(
    `window.__before_reload = true;
     window.__VEXAL_IPC__.invoke('execute_shell_command', { command: arguments[0] });
     location.reload();`,
    gated('old'),
  );
  await waitUntil(
    async () => {
      try {
        return (await d.executeScript('return window.__before_reload')) !== true;
      } catch {
        return false; // between the two pages
      }
    },
    { what: 'the reloaded page' },
  );
  // The reloaded page's call is still waiting when the old page's answer comes back.
  await d.executeScript(
    `window.__answers = [];
     window.__VEXAL_IPC__.invoke('execute_shell_command', { command: arguments[0] })
       .then((r) => window.__answers.push(r.value.stdout), (e) => window.__answers.push('failed: ' + e));`,
    gated('new'),
  );
  const old = await waitUntil(() => childrenOf(app.pid()).find((c) => c.cmdline.includes(gated('old'))), {
    what: 'the old command',
  });
  fs.writeFileSync(path.join(gates, 'old'), '');
  // The program has collected the old command's shell, and with it sent the answer on.
  await waitUntil(() => !fs.existsSync(`/proc/${old.pid}`), { what: 'the old command to end' });
  fs.writeFileSync(path.join(gates, 'new'), '');
  await waitUntil(async () => (await d.executeScript('return window.__answers.length')) > 0, {
    what: "the reloaded page's answer",
  });
  assert.deepEqual(await d.executeScript('return window.__answers'), ['new']);
  assert.equal((await app.invoke('get_bridge_token')).ok, true);
});

test('file-system and shell facilities keep to their scopes', async () => {
  const file = path.join(app.home, 'note.txt');
  assert.deepEqual(await app.invoke('plugin:fs|read_text_file', { path: file }), {
    ok: false,
    error: `forbidden path: ${file}`,
  });
  const open = await app.invoke('plugin:shell|open', { path: 'file:///etc/passwd' });
  assert.equal(open.ok, false);
  const current = await app.invoke('plugin:deep-link|get_current');
  assert.deepEqual(current, { ok: true, value: null });
});

test('close ends the program with code 0 and the bridge lives on', async () => {
  const bridgePid = Number(app.bridge().pid);
  // The answer may not outlive the window; the driver is not asked for it.
  await app.driver.executeScript(
    `setTimeout(() => window.__VEXAL_IPC__.invoke('close_window', {}), 100); return true;`,
  );
  assert.equal(await app.waitForExit(), 0, app.stderr());
  // The stub counts each round of writing to its output and error: two more rounds after the
  // program ended, and its output did not break under it.
  const ticks = app.bridgeTicks();
  await waitUntil(() => app.bridgeTicks() >= ticks + 2, { what: 'the bridge to write on' });
  assert.ok(alive(bridgePid), 'the bridge still runs');
});

test('closing while a command still runs ends cleanly with code 0', async () => {
  const other = await startApp();
  try {
    await other.driver.executeScript(`
      const ipc = window.__VEXAL_IPC__;
      ipc.invoke('execute_shell_command', { command: 'sleep 2; echo late' });
      ipc.invoke('list_workspace_dir', { path: '/usr/share' });
      setTimeout(() => ipc.invoke('close_window', {}), 100);`);
    assert.equal(await other.waitForExit(), 0, other.stderr());
  } finally {
    await other.stop();
  }
});

test('without a bridge beside it the program says so and runs on', async () => {
  const bare = await startApp({ bridge: 'none' });
  try {
    const token = await bare.invoke('get_bridge_token');
    assert.equal(token.ok, true);
    assert.match(
      bare.stderr(),
      /^\[vexal-ide\] mcp-bridge sidecar not started: No such file or directory \(os error 2\)$/m,
    );
  } finally {
    await bare.stop();
  }
});
