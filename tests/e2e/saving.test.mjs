// Saving in the real program never changes a file behind the user's back:
// a file that is not UTF-8 text opens read-only and is never written, a save
// of unedited text writes nothing, a byte-order mark and CRLF line ends stay.
// A failed save says why and keeps the edits. Closing the window with unsaved
// edits asks first, from the close button and from the window manager
// (Alt+F4); a close right after a save waits for the save.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { appPool, waitUntil } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { startBackend } from './lib/backend.mjs';
import { haveXdotool, xdo } from './lib/desktop.mjs';
import {
  ACTIVE_ROOT_KEY,
  chord,
  FolderPicker,
  present,
  SignInScreen,
  storeSessionAndProjects,
  Workbench,
} from './lib/pages.mjs';

const pool = appPool();
let backend;
let user;
let scratch;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-saving-'));
  backend = await startBackend();
  user = backend.addUser({ email: 'sam@example.com', password: 'saving pass phrase', plan: 'pro' });
});

// A failed test leaves no program behind to take the next one's keys.
afterEach(() => pool.stopAll());

after(async () => {
  await pool.stopAll();
  await backend?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

/** A project folder with these files (name to bytes or text). */
function makeProject(name, files) {
  const root = path.join(scratch, name);
  fs.mkdirSync(root, { recursive: true });
  for (const [file, content] of Object.entries(files)) fs.writeFileSync(path.join(root, file), content);
  return root;
}

/** The program, signed in, with `root` as its project. */
async function openProject(root, opts = {}) {
  const app = await pool.launch(opts);
  // The page has settled on its own first root (the working folder) before
  // ours replaces it, or its late write would win.
  await new SignInScreen(app.driver).waitUntilShown();
  await waitUntil(
    () => app.driver.executeScript(`return localStorage.getItem(arguments[0]) !== null;`, ACTIVE_ROOT_KEY),
    {
      what: 'the page to store its first root',
    },
  );
  await storeSessionAndProjects(app, {
    token: backend.issueToken(user.email),
    email: user.email,
    recents: [{ name: path.basename(root), path: root, lastOpened: 1 }],
    activeRoot: root,
  });
  await app.driver.executeScript('location.reload();');
  const bench = new Workbench(app);
  await bench.waitUntilShown();
  await waitUntil(async () => (await bench.projectLabel()) === `📁 ${path.basename(root)}`, {
    what: 'the project to open',
  });
  return { app, bench, d: app.driver };
}

/** The editor's notice about a file it will not write, or null. */
const noticeOf = (d) =>
  d.executeScript(`return document.querySelector('[data-testid="file-notice"]')?.textContent ?? null;`);
/** The failed-save message shown over the editor, or null. */
const alertOf = (d) =>
  d.executeScript(`return document.querySelector('[data-testid="save-error"]')?.textContent ?? null;`);
const question = By.css('[role="alertdialog"]');
const answer = (label) => By.xpath(`//*[@role="alertdialog"]//button[normalize-space(.)=${JSON.stringify(label)}]`);

async function save(bench) {
  await bench.focusEditor();
  await chord(bench.d, Key.CONTROL, 's');
}

/** Every replacement of a file in `folder` (a save renames its new content over it), by name. */
function watchReplacements(folder) {
  const seen = new Map();
  const watcher = fs.watch(folder, (event, name) => {
    if (event === 'rename' && name && fs.existsSync(path.join(folder, name))) seen.set(name, (seen.get(name) ?? 0) + 1);
  });
  return { count: (name) => seen.get(name) ?? 0, close: () => watcher.close() };
}

// --- files as they are on disk ---------------------------------------------------

const LS = fs.readFileSync('/bin/ls');
const FILES = {
  ls: LS,
  'latin.txt': Buffer.from([0x6f, 0x6b, 0x20, 0xff, 0xfe, 0x20, 0xc3, 0x28, 0x0a]),
  'bom.txt': Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('x = 1\n')]),
  'empty.txt': Buffer.alloc(0),
  'crlf.txt': Buffer.from('a\r\nb\r\n'),
};
// Read-only rows have no edit; the others end with the bytes the edit gives.
const ROWS = [
  { file: 'ls', readOnly: true },
  { file: 'latin.txt', readOnly: true },
  {
    file: 'bom.txt',
    type: 'y',
    after: Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('x = 1\ny')]),
  },
  { file: 'empty.txt', type: 'hello', after: Buffer.from('hello') },
  { file: 'crlf.txt', type: `c${Key.ENTER}d`, after: Buffer.from('a\r\nb\r\nc\r\nd') },
];

test('saved with and without an edit: the bytes change only where a cleanly decoded file was edited', async () => {
  const root = makeProject('bytes-app', FILES);
  const writes = watchReplacements(root);
  const { app, bench, d } = await openProject(root);
  try {
    for (const row of ROWS) {
      const file = path.join(root, row.file);
      await bench.openWithPalette(row.file, [row.file]);
      await bench.waitForEditor(file);
      await waitUntil(async () => (await bench.tabLabels()).includes(row.file), { what: `the tab of ${row.file}` });

      // Ctrl+S with nothing edited.
      await save(bench);
      if (row.readOnly) {
        assert.match(await noticeOf(d), /^Not UTF-8 text/, row.file);
        await waitUntil(async () => /was not saved: it is not UTF-8 text/.test((await alertOf(d)) ?? ''), {
          what: `the refusal to save ${row.file}`,
        }).catch((e) => {
          throw new Error(`${e.message} (the window: ${screenshot(app, `refusal-${row.file}`)})`);
        });
        if (row.file === 'latin.txt') screenshot(app, 'saving-read-only-file');
        // Typing changes nothing: the editor is read-only, and a save is refused again.
        const before = (await bench.editorModel(file)).text;
        await bench.typeAtEnd('typed');
        assert.equal((await bench.editorModel(file)).text, before);
        await save(bench);
        assert.deepEqual(fs.readFileSync(file), FILES[row.file], `${row.file} is as it was`);
        continue;
      }
      assert.equal(await noticeOf(d), null, row.file);
      // Then an edit, saved.
      await bench.typeAtEnd(row.type);
      await waitUntil(async () => (await bench.tabLabels()).includes(`${row.file} •`), { what: 'the unsaved mark' });
      await save(bench);
      await waitUntil(async () => (await bench.tabLabels()).includes(row.file), { what: `${row.file} saved` });
      await waitUntil(() => fs.readFileSync(file).equals(row.after), {
        what: `${row.file} to hold ${JSON.stringify(row.after.toString('latin1'))}`,
      });
    }
    assert.equal(await alertOf(d), null, 'the last tab saved without a word');
    // The unedited saves wrote nothing: each edited file was replaced once, the others never.
    for (const row of ROWS) assert.equal(writes.count(row.file), row.readOnly ? 0 : 1, row.file);
    assert.deepEqual(fs.readFileSync(path.join(root, 'ls')), LS);

    // Five tabs in a narrower window overflow their strip: it scrolls sideways,
    // and no scroll bar takes height from it under the labels.
    await d.manage().window().setRect({ width: 900, height: 700 });
    const strip = await waitUntil(
      () =>
        d.executeScript(`const s = document.querySelector('[role="tablist"]');
          return s.scrollWidth > s.clientWidth
            ? { offset: s.offsetHeight, client: s.clientHeight, border: parseFloat(getComputedStyle(s).borderBottomWidth) }
            : null;`),
      { what: 'the five tabs to overflow their strip' },
    );
    screenshot(app, 'saving-five-tabs');
    assert.equal(strip.offset - strip.client, strip.border, `the tab strip ${JSON.stringify(strip)}`);
  } finally {
    writes.close();
  }
  await pool.stop(app);
});

// A picked folder's files come through the file facility with their bytes:
// a binary shows its lossy text, still read-only and never written.
test('a binary of a picked folder shows read-only through the file facility and is never written', {
  skip: !haveXdotool && 'no xdotool',
}, async () => {
  const root = makeProject('elsewhere-app', { 'first.txt': 'one\n' });
  const picked = makeProject('picked-app', { 'tool.bin': Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0x00, 0xff, 0x0a]) });
  const writes = watchReplacements(picked);
  const { app, bench, d } = await openProject(root);
  try {
    await bench.chooseMenuItem('File', 'Create Project');
    await (await FolderPicker.find()).choose(picked);
    await waitUntil(async () => (await bench.projectLabel()) === '📁 picked-app', { what: 'the picked project' });
    const file = path.join(picked, 'tool.bin');
    await bench.openWithPalette('tool', ['tool.bin']);
    assert.equal((await bench.waitForEditor(file)).text, '\x7fELF\0\uFFFD\n', 'the lossy text is shown');
    assert.match(await noticeOf(d), /^Not UTF-8 text/);
    await bench.typeAtEnd('typed');
    await save(bench);
    await waitUntil(async () => /was not saved: it is not UTF-8 text/.test((await alertOf(d)) ?? ''), {
      what: 'the refusal to save',
    });
    assert.deepEqual([...fs.readFileSync(file)], [0x7f, 0x45, 0x4c, 0x46, 0x00, 0xff, 0x0a]);
    assert.equal(writes.count('tool.bin'), 0);
  } finally {
    writes.close();
  }
  await pool.stop(app);
});

test('a save that fails says why, keeps the edit unsaved, and the next one succeeds', async () => {
  const root = makeProject('failing-app', { 'notes.txt': 'first\n' });
  const { app, bench, d } = await openProject(root);
  const file = path.join(root, 'notes.txt');
  await bench.openWithPalette('notes', ['notes.txt']);
  await bench.waitForEditor(file);
  await bench.typeAtEnd('second');
  await waitUntil(async () => (await bench.tabLabels())[0] === 'notes.txt •', { what: 'the unsaved mark' });
  // Something else took the file's place: a folder cannot be replaced by a file.
  fs.rmSync(file);
  fs.mkdirSync(file);
  await save(bench);
  const message = await waitUntil(() => alertOf(d), { what: 'the failed save to be shown' });
  assert.match(message, /^"notes\.txt" was not saved: .*Is a directory \(os error 21\)/);
  screenshot(app, 'saving-failed-save');
  assert.deepEqual(await bench.tabLabels(), ['notes.txt •'], 'still unsaved');
  fs.rmdirSync(file);
  await save(bench);
  await waitUntil(async () => (await bench.tabLabels())[0] === 'notes.txt', { what: 'the save' });
  assert.equal(await alertOf(d), null);
  assert.equal(fs.readFileSync(file, 'utf8'), 'first\nsecond');
  await pool.stop(app);
});

// --- closing the window -----------------------------------------------------------

/** A started program with one edited, unsaved file. */
async function withUnsavedEdit(name) {
  const root = makeProject(name, { 'draft.md': '# Draft\n' });
  const opened = await openProject(root);
  const file = path.join(root, 'draft.md');
  await opened.bench.openWithPalette('draft', ['draft.md']);
  await opened.bench.waitForEditor(file);
  await opened.bench.typeAtEnd('more');
  await waitUntil(async () => (await opened.bench.tabLabels())[0] === 'draft.md •', { what: 'the unsaved mark' });
  return { ...opened, file };
}

/** Alt+F4 to the program's window: the window manager's close. */
async function altF4(app) {
  const id = xdo('search', '--pid', app.pid(), '--onlyvisible', '--name', '^Vexal IDE$').trim().split('\n')[0];
  xdo('windowactivate', '--sync', id);
  xdo('key', '--clearmodifiers', 'alt+F4');
}

test('the close button asks; Cancel keeps the window and the edit', async () => {
  const { app, d, bench, file } = await withUnsavedEdit('cancel-app');
  await d.findElement(By.css('button[aria-label="Close"]')).click();
  await waitUntil(() => present(d, question), { what: 'the question about unsaved edits' });
  assert.match(await d.findElement(question).getText(), /Save changes to "draft\.md"\?/);
  screenshot(app, 'saving-close-question');
  for (const label of ['Cancel', "Don't Save", 'Save All']) assert.ok(await present(d, answer(label)), label);
  await d.findElement(answer('Cancel')).click();
  await waitUntil(async () => !(await present(d, question)), { what: 'the question to go' });
  assert.equal(app.exitCode(), null, 'the program runs on');
  assert.deepEqual(await bench.tabLabels(), ['draft.md •']);
  assert.equal(fs.readFileSync(file, 'utf8'), '# Draft\n');
  await pool.stop(app);
});

test("Alt+F4 asks too; Save All saves and closes, Don't Save closes and leaves the file", {
  skip: !haveXdotool && 'no xdotool',
}, async () => {
  for (const [choice, expected] of [
    ['Save All', '# Draft\nmore'],
    ["Don't Save", '# Draft\n'],
  ]) {
    const { app, d, file } = await withUnsavedEdit(`altf4-${choice.length}-app`);
    await altF4(app);
    await waitUntil(() => present(d, question), { what: `the question (${choice})` }).catch((e) => {
      // Closed without a question would have ended the program.
      throw new Error(`${e.message} (exit code ${app.exitCode()}, stderr: ${app.stderr().slice(-800)})`);
    });
    await d
      .findElement(answer(choice))
      .click()
      .catch(() => undefined); // the window may be gone before the driver's answer
    assert.equal(await app.waitForExit(), 0, `stderr: ${app.stderr()}`);
    assert.equal(fs.readFileSync(file, 'utf8'), expected, choice);
    await pool.stop(app);
  }
});

test('a close right after Ctrl+S on a large file waits for the save: the edit is on disk, no temporary file is left', async () => {
  // About 12 MB of text, as in the report.
  const line = `${'lorem ipsum dolor sit amet '.repeat(3)}\n`;
  const big = line.repeat(Math.ceil(12_000_000 / line.length));
  const root = makeProject('big-app', { 'big.txt': big });
  const { app, d, bench } = await openProject(root);
  const file = path.join(root, 'big.txt');
  await bench.openWithPalette('big', ['big.txt']);
  await bench.waitForEditor(file);
  await bench.typeAtEnd('THE END');
  await waitUntil(async () => (await bench.tabLabels())[0] === 'big.txt •', { what: 'the unsaved mark' });
  await save(bench);
  await d
    .findElement(By.css('button[aria-label="Close"]'))
    .click()
    .catch(() => undefined);
  // The close waits a few seconds for the save. A save slower than that (a
  // busy machine) leaves the question about unsaved edits, which Save All
  // answers as a user would; either way the edit reaches the disk once.
  const asked = await waitUntil(
    async () => (app.exitCode() !== null ? 'closed' : (await present(d, question).catch(() => false)) && 'asked'),
    { timeout: 30000, what: 'the close to end the program or ask' },
  );
  if (asked === 'asked') {
    await d
      .findElement(answer('Save All'))
      .click()
      .catch(() => undefined);
  }
  assert.equal(await app.waitForExit(30000), 0, `stderr: ${app.stderr()}`);
  const text = fs.readFileSync(file, 'utf8');
  assert.equal(text.length, big.length + 'THE END'.length);
  assert.ok(text.endsWith('THE END'));
  assert.deepEqual(
    fs.readdirSync(root).filter((n) => n !== 'big.txt'),
    [],
    'no temporary file left',
  );
  await pool.stop(app);
});

test('a write the page started is finished before the program ends, even when the close comes at once', async () => {
  const root = makeProject('native-app', {});
  const { app, d } = await openProject(root);
  const file = path.join(root, 'written.txt');
  const content = 'x'.repeat(24_000_000);
  // The write and the close leave the page together; nothing waits for the write's answer.
  await d.executeScript(
    `window.__VEXAL_IPC__.invoke('write_workspace_file', { path: arguments[0], content: 'x'.repeat(arguments[1]) });
       window.__VEXAL_IPC__.invoke('close_window', {});`,
    file,
    content.length,
  );
  assert.equal(await app.waitForExit(30000), 0, `stderr: ${app.stderr()}`);
  assert.equal(fs.statSync(file).size, content.length);
  assert.deepEqual(fs.readdirSync(root), ['written.txt']);
  await pool.stop(app);
});

test('nothing unsaved: the close button closes at once', async () => {
  const root = makeProject('clean-app', { 'a.txt': 'a\n' });
  const { app, d, bench } = await openProject(root);
  await bench.openWithPalette('a.txt', ['a.txt']);
  await bench.waitForEditor(path.join(root, 'a.txt'));
  await d
    .findElement(By.css('button[aria-label="Close"]'))
    .click()
    .catch(() => undefined);
  // No question holds the close: the program ends by itself.
  assert.equal(await app.waitForExit(), 0);
  await pool.stop(app);
});
