// One instance per user: later starts hand their deep link to the running
// program and end; the deep link the program starts with is kept for the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startApp, waitUntil, xWindowsOf } from './lib/app.mjs';

const URL_ = 'vexalide://auth/callback?code=x';

let app;
before(async () => {
  app = await startApp();
  // The page's listener of later deep links records what it gets.
  await app.driver.executeScript(`
    window.__links = [];
    window.__VEXAL_IPC__.listen('deep-link://new-url', (p) => window.__links.push(p));`);
});
after(async () => {
  await app?.stop();
});

const links = () => app.driver.executeScript('return window.__links;');

test('a later start with a vexalide link hands it over, ends with 0 at once and makes no window', async () => {
  const tokenBefore = fs.readFileSync(path.join(app.home, '.vexal-ide', 'bridge.token'), 'utf8');
  const r = await app.startAgain([URL_]);
  assert.equal(r.code, 0, r.stderr);
  assert.ok(r.ms < 1000, `ended after ${r.ms} ms`);
  assert.equal(xWindowsOf(r.pid).length, 0);
  assert.equal(xWindowsOf(app.pid()).length, 1);
  await waitUntil(async () => (await links()).length === 1, { what: 'the event' });
  assert.deepEqual(await links(), [[URL_]]);
  assert.deepEqual(await app.invoke('plugin:deep-link|get_current'), { ok: true, value: [URL_] });
  assert.equal(fs.readFileSync(path.join(app.home, '.vexal-ide', 'bridge.token'), 'utf8'), tokenBefore);
});

test('other starts only bring the window forward: no link event', async () => {
  const cases = [[], ['https://example.com/'], [URL_, 'extra'], ['vexalide://a|b', '|']];
  for (const args of cases) {
    const r = await app.startAgain(args, { cwd: '/' });
    assert.equal(r.code, 0, `${JSON.stringify(args)}: ${r.stderr}`);
  }
  // A scheme in capitals is still the program's, and "|" stays inside its argument. Its event
  // comes after any the starts above could have made: it being the second says they made none.
  const odd = 'VEXALIDE://auth/callback?code=a|b';
  assert.equal((await app.startAgain([odd])).code, 0);
  await waitUntil(async () => (await links()).length >= 2, { what: 'the second event' });
  assert.deepEqual((await links()).slice(1), [['vexalide://auth/callback?code=a|b']]);
});

test('a later start brings a minimized window back to the front', async () => {
  const [win] = xWindowsOf(app.pid());
  await app.invoke('minimize_window');
  const { execFileSync } = await import('node:child_process');
  const iconic = () =>
    /window state: Iconic/.test(execFileSync('xprop', ['-id', win.id, 'WM_STATE'], { encoding: 'utf8' }));
  await waitUntil(iconic, { what: 'minimized' });
  assert.equal((await app.startAgain([])).code, 0);
  await waitUntil(() => !iconic(), { what: 'shown again' });
});

test('after kill -9 of the running instance the next start runs normally', async () => {
  const first = await startApp();
  let next;
  try {
    process.kill(first.pid(), 'SIGKILL');
    await first.waitForExit();
    await first.stop({ keepHome: true });
    next = await startApp({ dirs: first.dirs });
    const token = await next.invoke('get_bridge_token');
    assert.equal(token.ok, true);
    // It is the instance later starts find.
    await next.driver.executeScript(`
      window.__links = [];
      window.__VEXAL_IPC__.listen('deep-link://new-url', (p) => window.__links.push(p));`);
    assert.equal((await next.startAgain([URL_])).code, 0);
    await waitUntil(async () => (await next.driver.executeScript('return window.__links.length')) === 1, {
      what: 'the event in the new instance',
    });
  } finally {
    await next?.stop();
    fs.rmSync(first.dirs.HOME, { recursive: true, force: true });
  }
});

test('the link the program starts with is its current deep link; other arguments are not', async () => {
  for (const [args, want] of [
    [[URL_], [URL_]],
    [['https://example.com/'], null],
    [[URL_, 'x'], null],
  ]) {
    const other = await startApp({ args });
    try {
      assert.deepEqual(
        await other.invoke('plugin:deep-link|get_current'),
        { ok: true, value: want },
        JSON.stringify(args),
      );
    } finally {
      await other.stop();
    }
  }
});
