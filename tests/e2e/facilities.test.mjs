// The shell's facilities as the page reaches them: the file system within its
// scope, the native folder picker, the system browser for links and
// addresses, dragging the frameless window, and granted commands that are not built.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { startApp, waitUntil, xWindowsOf, ORIGIN } from './lib/app.mjs';
import { haveXdotool, windowPosition, xdo } from './lib/desktop.mjs';
import { FolderPicker } from './lib/pages.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The driver serves one command at a time, so the picker's call is started
// and its answer collected by separate scripts.
async function openPicker(options) {
  await app.driver.executeScript(
    `
    window.__picked = undefined;
    window.__VEXAL_IPC__.invoke('plugin:dialog|open', { options: arguments[0] }).then((r) => { window.__picked = r; });`,
    options,
  );
}
async function pickerAnswer() {
  return waitUntil(() => app.driver.executeScript('return window.__picked;'), { what: 'the picker to answer' });
}

let app;
let project;
before(async () => {
  app = await startApp({ browser: true });
  project = path.join(app.home, 'proj[1]');
  fs.mkdirSync(path.join(project, 'src'), { recursive: true });
  fs.writeFileSync(path.join(project, 'a.txt'), 'alpha');
  fs.writeFileSync(path.join(project, 'src', 'b.txt'), 'beta');
  fs.symlinkSync(project, path.join(project, 'loop'));
});
after(async () => {
  await app?.stop();
});

test('outside the scope every file command is refused with "forbidden path: "', async () => {
  const file = path.join(project, 'a.txt');
  for (const [cmd, args] of [
    ['plugin:fs|read_text_file', { path: file }],
    ['plugin:fs|write_text_file', { path: file, text: 'x' }],
    ['plugin:fs|read_dir', { path: project }],
  ]) {
    assert.deepEqual(await app.invoke(cmd, args), { ok: false, error: `forbidden path: ${args.path}` }, cmd);
  }
  assert.equal(fs.readFileSync(file, 'utf8'), 'alpha');
});

test('granted commands that nothing uses answer "Command <name> not found"', async () => {
  for (const [cmd, name] of [
    ['plugin:fs|exists', 'exists'],
    ['plugin:fs|mkdir', 'mkdir'],
    ['plugin:app|version', 'version'],
    ['plugin:window|title', 'title'],
    ['plugin:window|maximize', 'maximize'],
    ['plugin:dialog|save', 'save'],
    ['plugin:dialog|message', 'message'],
    ['plugin:event|emit', 'emit'],
    ['plugin:shell|spawn', 'spawn'],
    ['plugin:menu|new', 'new'],
    ['plugin:path|join', 'join'],
  ]) {
    assert.deepEqual(await app.invoke(cmd, {}), { ok: false, error: `Command ${name} not found` }, cmd);
  }
});

test('a folder picked without recursive access admits itself and its direct entries', {
  skip: !haveXdotool && 'xdotool is missing',
}, async () => {
  await openPicker({ directory: true, multiple: false });
  await (await FolderPicker.find()).choose(project);
  assert.deepEqual(await pickerAnswer(), { ok: true, value: project });

  const listing = await app.invoke('plugin:fs|read_dir', { path: project });
  assert.equal(listing.ok, true, JSON.stringify(listing));
  const byName = Object.fromEntries(listing.value.map((e) => [e.name, e]));
  assert.equal(byName.src.isDirectory, true);
  assert.equal(byName['a.txt'].isFile, true);
  // A link is never a folder to enter.
  assert.deepEqual([byName.loop.isDirectory, byName.loop.isSymlink], [false, true]);
  const read = await app.invoke('plugin:fs|read_text_file', { path: path.join(project, 'a.txt') });
  assert.equal(Buffer.from(read.value, 'base64').toString(), 'alpha');
  assert.deepEqual(
    await app.invoke('plugin:fs|write_text_file', { path: path.join(project, 'new.txt'), text: 'neu' }),
    { ok: true, value: null },
  );
  assert.equal(fs.readFileSync(path.join(project, 'new.txt'), 'utf8'), 'neu');
  assert.equal((await app.invoke('plugin:fs|read_dir', { path: path.join(project, 'src') })).ok, true);
  for (const refused of [
    path.join(project, 'src', 'b.txt'),
    path.join(project, 'loop', 'src', 'b.txt'),
    path.join(app.home, 'proj1'),
  ]) {
    assert.deepEqual(await app.invoke('plugin:fs|read_text_file', { path: refused }), {
      ok: false,
      error: `forbidden path: ${refused}`,
    });
  }
});

test('the native folder picker does not hold up the loop; cancelled, it answers null', {
  skip: !haveXdotool && 'xdotool is missing',
}, async () => {
  await openPicker({ directory: true, multiple: false, recursive: true });
  const picker = await FolderPicker.find();
  // Other calls are served while the picker is open.
  assert.deepEqual(await app.invoke('plugin:fs|read_dir', { path: '/' }), { ok: false, error: 'forbidden path: /' });
  picker.cancel();
  assert.deepEqual(await pickerAnswer(), { ok: true, value: null });
});

test('addresses open in the system browser; a target=_blank link does too and the page stays', async () => {
  assert.deepEqual(await app.invoke('plugin:shell|open', { path: 'https://example.com/direct' }), {
    ok: true,
    value: null,
  });
  const refused = await app.invoke('plugin:shell|open', { path: 'file:///etc/passwd' });
  assert.equal(refused.ok, false);
  const before = await app.driver.getCurrentUrl();
  await app.driver.executeScript(`
    window.__first_page = true;
    for (const [id, top, n] of [['e2e-link', 200, 1], ['e2e-link-2', 260, 2]]) {
      const a = document.createElement('a');
      a.id = id; a.href = 'https://example.com/blank?x=' + n; a.target = '_blank'; a.textContent = 'docs ' + n;
      a.style.cssText = 'position:fixed;left:200px;z-index:99999;font-size:30px;background:#fff;top:' + top + 'px';
      document.body.appendChild(a);
    }`);
  await app.driver.findElement(By.id('e2e-link')).click();
  await waitUntil(() => app.opened().length === 2, { what: 'the browser to be asked' });
  // A second link, clicked in the same page after the first, and handled after it.
  await app.driver.findElement(By.id('e2e-link-2')).click();
  await waitUntil(() => app.opened().length === 3, { what: 'the browser to be asked again' });
  assert.deepEqual(app.opened(), [
    'https://example.com/direct',
    'https://example.com/blank?x=1',
    'https://example.com/blank?x=2',
  ]);
  assert.equal(await app.driver.getCurrentUrl(), before);
  assert.equal(await app.driver.executeScript('return window.__first_page;'), true, 'still the first page');
  assert.ok(before.startsWith(ORIGIN));
});

test('a file the page saves through a link to its own blob lands in ~/Downloads under a free name; the page stays', async () => {
  const downloads = path.join(app.home, 'Downloads');
  fs.mkdirSync(downloads, { recursive: true });
  fs.writeFileSync(path.join(downloads, 'code.py'), 'older');
  const before = await app.driver.getCurrentUrl();
  const save = (name, text) =>
    app.driver.executeScript(
      `const url = URL.createObjectURL(new Blob([arguments[1]], { type: 'text/plain;charset=utf-8' }));
       const a = document.createElement('a'); a.href = url; a.download = arguments[0];
       document.body.appendChild(a); a.click(); a.remove();`,
      name,
      text,
    );
  await save('code.py', 'print("héllo")\n');
  await save('../../escape.txt', 'x');
  const saved = path.join(downloads, 'code (1).py');
  await waitUntil(() => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8') === 'print("héllo")\n', {
    what: 'the download',
  });
  await waitUntil(() => fs.existsSync(path.join(downloads, 'escape.txt')), { what: 'the second download' });
  assert.equal(fs.readFileSync(path.join(downloads, 'code.py'), 'utf8'), 'older');
  assert.equal(fs.existsSync(path.join(app.home, '..', 'escape.txt')), false);
  assert.equal(await app.driver.getCurrentUrl(), before);
});

test('a press on the title bar drag region moves the window; a press on its content does not', {
  skip: !haveXdotool && 'xdotool is missing',
}, async () => {
  const [win] = xWindowsOf(app.pid());
  await app.driver.executeScript(`
    const bar = document.createElement('div');
    bar.setAttribute('data-vexal-drag-region', '');
    bar.style.cssText = 'position:fixed;top:0;left:0;width:600px;height:40px;z-index:99999;background:#333';
    const label = document.createElement('span');
    label.textContent = 'label';
    label.style.cssText = 'position:absolute;left:400px;top:0;width:100px;height:40px;background:#666';
    bar.appendChild(label);
    document.body.appendChild(bar);
    // What the page hears of the pointer: while the window manager moves the window, nothing.
    window.__pointer = [];
    for (const type of ['mousemove', 'mouseup'])
      document.addEventListener(type, (e) => window.__pointer.push(type + ' ' + e.clientX + ',' + e.clientY), true);`);
  const pageHeard = (event) =>
    waitUntil(async () => (await app.driver.executeScript('return window.__pointer;')).includes(event), {
      what: `the page to hear ${event}`,
    });
  const drag = async (fromX, fromY, dx, dy) => {
    const p = windowPosition(win.id);
    xdo('mousemove', p.x + fromX, p.y + fromY);
    await sleep(100);
    xdo('mousedown', 1);
    await sleep(300);
    for (let i = 1; i <= 10; i++) {
      xdo('mousemove', p.x + fromX + (dx * i) / 10, p.y + fromY + (dy * i) / 10);
      await sleep(30);
    }
    await sleep(200);
    xdo('mouseup', 1);
  };
  const start = windowPosition(win.id);
  await drag(450, 20, 120, 90); // on the label: no drag
  await pageHeard('mouseup 570,110');
  assert.deepEqual(windowPosition(win.id), start);
  // A tap on the bar does not leave the window following the pointer: the pointer's next move
  // reaches the page at its new place in the window. (Far from where the drag below starts, so
  // the two presses are no double click.)
  xdo('mousemove', start.x + 250, start.y + 20);
  xdo('click', 1);
  xdo('mousemove_relative', '--', 40, 40);
  await pageHeard('mousemove 290,60');
  assert.deepEqual(windowPosition(win.id), start);
  await drag(100, 20, 120, 90);
  await waitUntil(() => windowPosition(win.id).x !== start.x, { what: 'the window to move', timeout: 15000 });
  const moved = windowPosition(win.id);
  assert.ok(
    Math.abs(moved.x - start.x - 120) <= 10 && Math.abs(moved.y - start.y - 90) <= 10,
    `moved from ${JSON.stringify(start)} to ${JSON.stringify(moved)}`,
  );
});
