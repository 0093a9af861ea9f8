// The workbench in the real program against a real vexal-backend: the start
// with and without a stored session, the last project restored, the sidebar
// shortcut, quick open over a real project folder, the editor (engine from
// the page's own files, language by extension, unsaved mark, Ctrl+S to disk),
// the settings shortcut and the window buttons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { appPool, waitUntil, xWindowsOf, ORIGIN } from './lib/app.mjs';
import { startBackend, BACKEND_ORIGIN } from './lib/backend.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { ChatPanel } from './lib/chat.mjs';
import { haveTool, haveXdotool, windowPosition, xdo } from './lib/desktop.mjs';
import {
  ACTIVE_ROOT_KEY,
  chord,
  FolderPicker,
  present,
  RECENT_PROJECTS_KEY,
  SettingsView,
  SignInScreen,
  storeSessionAndProjects,
  Workbench,
  xpText,
} from './lib/pages.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let backend;
let user;
let scratch;
const apps = appPool();

// A small project: nested sources, a hidden folder, a skipped folder and the
// one hidden name that is listed.
const PROJECT_FILES = {
  'package.json': '{ "name": "demo" }\n',
  'README.md': '# Demo\n',
  '.env.example': 'KEY=\n',
  '.git/HEAD': 'ref: refs/heads/main\n',
  'node_modules/left-pad/index.js': 'module.exports = 1;\n',
  'src/main.rs': 'fn main() {\n    println!("héllo ✓ — 日本");\n}\n',
  'src/deep/a.ts': 'export const answer: number = 42;\n',
};
// Folders first; the files of a folder in the page's own collation order.
const LISTED_FOLDERS_FIRST = ['src/deep/a.ts', 'src/main.rs'];
const LISTED_TOP_FILES = ['.env.example', 'package.json', 'README.md'];

function makeProject(name) {
  const root = path.join(scratch, name);
  for (const [rel, text] of Object.entries(PROJECT_FILES)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  }
  return root;
}

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-projects-'));
  backend = await startBackend();
  user = backend.addUser({ email: 'lin@example.com', password: 'workbench pass phrase', plan: 'pro' });
});

after(async () => {
  await apps.stopAll();
  await backend?.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

/** Signed in as the test's user, with these stored projects. */
const signInWithProjects = (app, recents, activeRoot) =>
  storeSessionAndProjects(app, { token: backend.issueToken(user.email), email: user.email, recents, activeRoot });

function backendRows(sql) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', backend.db, sql], { encoding: 'utf8' }).trim();
  return out ? JSON.parse(out) : [];
}
const haveSqlite = haveTool('sqlite3', '-version');

/** The middle of the widest stretch of the title bar that is bare drag region. */
async function freeBarPoint(d) {
  const run = await d.executeScript(`
    let best = null, run = null;
    for (let x = 0; x < innerWidth; x += 4) {
      const el = document.elementFromPoint(x, 18);
      if (el && el.hasAttribute('data-vexal-drag-region')) {
        run = run ? [run[0], x] : [x, x];
        if (!best || run[1] - run[0] > best[1] - best[0]) best = run;
      } else run = null;
    }
    return best;`);
  assert.ok(run && run[1] - run[0] >= 40, `a bare stretch of the title bar: ${run}`);
  return { x: Math.round((run[0] + run[1]) / 2), y: 18 };
}

test('start: sign-in without a session; with one the last project opens; Ctrl+B; a nested file of the restored project opens and saves', async () => {
  const project = makeProject('restored-app');
  const other = makeProject('older-app');
  let app = await apps.launch();
  let d = app.driver;
  let wb = new Workbench(app);
  await new SignInScreen(d).waitUntilShown();
  assert.equal(await wb.isShown(), false);

  // The project opened last is the active root, though it is not first in the list.
  await signInWithProjects(
    app,
    [
      { name: 'older-app', path: other, lastOpened: 2 },
      { name: 'restored-app', path: project, lastOpened: 1 },
    ],
    project,
  );
  // Closed as the user closes it, so the web view writes its storage out.
  app = await apps.restart(app);
  d = app.driver;
  wb = new Workbench(app);
  await wb.waitUntilShown();
  assert.equal(await new ChatPanel(d).isShown(), true, 'the chat column is there');
  assert.equal(await new SignInScreen(d).isShown(), false);
  await waitUntil(async () => (await wb.projectLabel()) === '📁 restored-app', {
    what: 'the project label',
  });
  // The editor's engine is evaluated once the workbench is idle, before any file is opened.
  await waitUntil(() => d.executeScript('return !!window.monaco?.editor'), {
    timeout: 30000,
    what: "the editor's engine, evaluated ahead",
  });
  // (The warm-up's editor lives out of sight for a moment; none shows in the workbench.)
  assert.equal(await present(d, By.css('[data-testid="editor-area"]')), false, 'no editor is open yet');
  assert.equal(await present(d, By.css('.monaco-editor:not([aria-hidden="true"] *)')), false, 'no editor shows');
  const stored = await d.executeScript(
    `return [localStorage.getItem(arguments[0]), localStorage.getItem(arguments[1])];`,
    RECENT_PROJECTS_KEY,
    ACTIVE_ROOT_KEY,
  );
  assert.equal(stored[1], project);
  assert.deepEqual(
    JSON.parse(stored[0]).map((p) => p.path),
    [project, other],
  );
  if (haveSqlite) {
    // The backend got a session for that project.
    await waitUntil(
      () => backendRows(`SELECT project_path FROM ide_sessions WHERE project_path = '${project}'`).length > 0,
      {
        what: 'the backend session of the project',
      },
    );
  }

  // Ctrl+B hides and shows the sidebar.
  assert.equal(await wb.sidebarShown(), true);
  await chord(d, Key.CONTROL, 'b');
  await waitUntil(async () => !(await wb.sidebarShown()), { what: 'the sidebar to hide' });
  await chord(d, Key.CONTROL, 'b');
  await waitUntil(() => wb.sidebarShown(), { what: 'the sidebar to show' });

  // A nested file of the restored project (outside any picked folder's scope).
  const file = path.join(project, 'src/deep/a.ts');
  await wb.openWithPalette('deep/', ['src/deep/a.ts']);
  const model = await wb.waitForEditor(file);
  assert.equal(model.language, 'typescript');
  assert.equal(model.text, PROJECT_FILES['src/deep/a.ts']);
  assert.deepEqual(await wb.tabLabels(), ['a.ts']);
  await wb.typeAtEnd('export const more = 1;');
  await waitUntil(async () => (await wb.tabLabels())[0] === 'a.ts •', { what: 'the unsaved mark' }).catch(async (e) => {
    throw new Error(
      `${e.message}: ${JSON.stringify([await wb.tabLabels(), await wb.editorModel(path.join(project, 'src/deep/a.ts')), await d.executeScript('return document.activeElement.outerHTML.slice(0, 200)')])}`,
    );
  });
  await chord(d, Key.CONTROL, 's');
  await waitUntil(async () => (await wb.tabLabels())[0] === 'a.ts', { what: 'the unsaved mark to clear' });
  const text = (await wb.editorModel(file)).text;
  assert.match(text, /export const more = 1;/);
  assert.equal(fs.readFileSync(file, 'utf8'), text);
  if (haveSqlite) {
    // The saved text also reached the conversation's backend session.
    await waitUntil(
      () => backendRows(`SELECT text FROM session_files WHERE path = '${file}'`).some((r) => r.text === text),
      {
        what: 'the saved file in the backend session',
      },
    );
  }
  await apps.stop(app);
});

// --- one project, step by step --------------------------------------------------
// The steps below are one journey through one program: each step is a test of
// its own, so a failure names its step, and each has its own time limit.

let journey = null;
/** The program the journey runs in; a step after a failed start says so. */
function current() {
  assert.ok(journey, 'the journey did not start');
  return journey;
}
const win = () => {
  const wins = xWindowsOf(current().app.pid());
  assert.equal(wins.length, 1);
  return wins[0];
};
const wmState = () => execFileSync('xprop', ['-id', win().id, '_NET_WM_STATE'], { encoding: 'utf8' });

test('one project: the palette lists it without hidden and skipped folders, and filters by path', async () => {
  const project = makeProject('palette-app');
  const app = await apps.launch();
  const d = app.driver;
  const wb = new Workbench(app);
  await new SignInScreen(d).waitUntilShown();
  await signInWithProjects(app, [{ name: 'palette-app', path: project, lastOpened: 1 }], project);
  await d.executeScript('location.reload();');
  await wb.waitUntilShown();
  await waitUntil(async () => (await wb.projectLabel()) === '📁 palette-app', {
    what: 'the project label',
  });
  journey = { app, d, wb, project };

  // From here on: every policy violation, worker fallback and resource the page loads.
  await d.executeScript(`
    window.__seen = { violations: [], warnings: [] };
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__seen.violations.push(e.violatedDirective + ' ' + e.blockedURI));
    for (const level of ['warn', 'error']) {
      const orig = console[level].bind(console);
      console[level] = (...args) => { window.__seen.warnings.push(args.map(String).join(' ')); orig(...args); };
    }
    performance.clearResourceTimings();
    performance.setResourceTimingBufferSize(5000);`);

  const LISTED = [
    ...LISTED_FOLDERS_FIRST,
    ...(await d.executeScript('return arguments[0].sort((a, b) => a.localeCompare(b));', LISTED_TOP_FILES)),
  ];
  await chord(d, Key.CONTROL, 'p');
  await waitUntil(() => present(d, By.css('[role="dialog"][aria-label="Quick open"]')), { what: 'the palette' });
  let rows;
  await waitUntil(
    async () => {
      rows = await wb.paletteRows();
      return JSON.stringify(rows) === JSON.stringify(LISTED);
    },
    { what: 'the palette to list the project' },
  ).catch((err) => assert.deepEqual(rows, LISTED, err.message));
  assert.ok(await present(d, xpText(`${LISTED.length} project files`)));
  screenshot(journey.app, 'quick-open-listed');
  await d.switchTo().activeElement().sendKeys('MAIN.R');
  await waitUntil(async () => JSON.stringify(await wb.paletteRows()) === '["src/main.rs"]', {
    what: 'the filtered rows',
  });
  // Chosen by the pointer, where the row shows (only the rows in view are drawn).
  const row = await d.findElement(By.css('[role="dialog"][aria-label="Quick open"] [role="option"]'));
  await new ChatPanel(d).clickSeen(row, 'the src/main.rs row');
});

test('the chosen file opens with its language; Ctrl+B from inside the editor still toggles the sidebar', async () => {
  const { d, wb, project } = current();
  const file = path.join(project, 'src/main.rs');
  const model = await wb.waitForEditor(file);
  assert.equal(model.language, 'rust');
  assert.equal(model.text, PROJECT_FILES['src/main.rs']);
  assert.deepEqual(await wb.tabLabels(), ['main.rs']);
  await wb.focusEditor();
  await chord(d, Key.CONTROL, 'b');
  await waitUntil(async () => !(await wb.sidebarShown()), { what: 'the sidebar to hide from the editor' });
  await chord(d, Key.CONTROL, 'b');
  await waitUntil(() => wb.sidebarShown(), { what: 'the sidebar to show again' });
});

test('typing marks the tab unsaved; Ctrl+S writes the text to disk', async () => {
  const { d, wb, project } = current();
  const file = path.join(project, 'src/main.rs');
  await wb.typeAtEnd('// saved from the editor');
  await waitUntil(async () => (await wb.tabLabels())[0] === 'main.rs •', { what: 'the unsaved mark' });
  assert.equal(fs.readFileSync(file, 'utf8'), PROJECT_FILES['src/main.rs'], 'nothing written before Ctrl+S');
  await chord(d, Key.CONTROL, 's');
  await waitUntil(async () => (await wb.tabLabels())[0] === 'main.rs', {
    what: 'the unsaved mark to clear',
  });
  const saved = (await wb.editorModel(file)).text;
  assert.match(saved, /\/\/ saved from the editor/);
  assert.equal(fs.readFileSync(file, 'utf8'), saved);
});

test('a TypeScript file is checked by its language service, in a worker under the policy', async () => {
  const { d, wb, project } = current();
  const ts = path.join(project, 'src/deep/a.ts');
  fs.writeFileSync(ts, 'export const answer: number = "forty-two";\n');
  await wb.openWithPalette('a.ts', ['src/deep/a.ts']);
  assert.equal((await wb.waitForEditor(ts)).language, 'typescript');
  assert.deepEqual(await wb.tabLabels(), ['main.rs', 'a.ts']);
  const markers = await waitUntil(
    () =>
      d.executeScript(
        `const m = window.monaco.editor.getModels().find((m) => m.uri.path === arguments[0]);
         const list = window.monaco.editor.getModelMarkers({ resource: m.uri });
         return list.length ? list.map((x) => x.message) : null;`,
        ts,
      ),
    { timeout: 60000, what: 'the type checker to report' },
  );
  assert.ok(
    markers.some((m) => /not assignable to type 'number'/.test(m)),
    markers.join(' | '),
  );
});

test("Ctrl+Shift+O in the editor starts a new conversation; the editor's symbol list never sees the key", async () => {
  const { d, wb } = current();
  const sessionCount = () => backendRows('SELECT count(*) AS n FROM ide_sessions')[0].n;
  const sessionsBefore = haveSqlite ? sessionCount() : 0;
  await wb.focusEditor();
  await chord(d, Key.CONTROL, Key.SHIFT, 'o');
  if (haveSqlite) await waitUntil(() => sessionCount() === sessionsBefore + 1, { what: 'a new backend session' });
  // The editor opens its list while it handles the key, so by now it would show.
  assert.equal(
    await d.executeScript(
      `const w = document.querySelector('.quick-input-widget'); return !!w && getComputedStyle(w).display !== 'none';`,
    ),
    false,
    "the editor's symbol list opened",
  );
  // The new conversation's message box takes the focus once its session is made (later than the
  // session's row, on a loaded machine): the next test's typing must not race it to the editor.
  await waitUntil(
    () => d.executeScript(`return document.activeElement?.matches('textarea[aria-label="Message"]') === true`),
    { what: "the new conversation's message box to take the focus" },
  );
});

test("closing a tab with unsaved edits asks first; Don't Save leaves the file as it was", async () => {
  const { d, wb, project } = current();
  const ts = path.join(project, 'src/deep/a.ts');
  const tsOnDisk = fs.readFileSync(ts, 'utf8');
  await wb.typeAtEnd('// draft');
  await waitUntil(async () => (await wb.tabLabels())[1] === 'a.ts •', { what: 'the unsaved mark on a.ts' });
  const closeButton = await d.findElement(By.css('button[aria-label="Close a.ts"]'));
  await d.actions().move({ origin: closeButton }).perform();
  await closeButton.click();
  const question = By.css('[role="alertdialog"]');
  await waitUntil(() => present(d, question), { what: 'the question about unsaved edits' });
  assert.match(await d.findElement(question).getText(), /Save changes to "a\.ts"\?/);
  assert.deepEqual(await wb.tabLabels(), ['main.rs', 'a.ts •'], 'the tab stays open while asked');
  await d.findElement(By.xpath(`//*[@role="alertdialog"]//button[normalize-space(.)="Don't Save"]`)).click();
  await waitUntil(async () => JSON.stringify(await wb.tabLabels()) === '["main.rs"]', {
    what: 'the tab to close',
  });
  assert.equal(fs.readFileSync(ts, 'utf8'), tsOnDisk);
});

test("the editor's engine came from the page's own files; nothing went elsewhere and nothing was refused", async () => {
  const { d } = current();
  const seen = await d.executeScript(
    `return {
       ...window.__seen,
       // (Loads from the app's own scheme leave no timing entry; every web address does.)
       resources: performance.getEntriesByType('resource').map((e) => e.name),
       scripts: [...document.querySelectorAll('script[src], link[href]')].map((e) => e.src || e.href),
     };`,
  );
  assert.deepEqual(seen.violations, []);
  assert.deepEqual(
    seen.warnings.filter((w) => /worker|monaco|Content Security Policy|refused/i.test(w)),
    [],
  );
  assert.ok(
    seen.scripts.some((r) => r.startsWith(`${ORIGIN}/monaco/vs/`)),
    seen.scripts.join('\n'),
  );
  // (The backend's own origin is the one address outside the page it talks to.)
  const foreign = [...seen.resources, ...seen.scripts].filter(
    (r) => !r.startsWith(`${ORIGIN}/`) && !r.startsWith(`${BACKEND_ORIGIN}/`) && !/^(blob|data):/.test(r),
  );
  assert.deepEqual(foreign, []);
});

test('Ctrl+, opens the settings on the tab asked for last; the title bar stays within reach over them', async () => {
  const { d, wb } = current();
  const settings = new SettingsView(d);
  // Each opening shows the requested tab from its first frame, not the one shown before for a moment.
  assert.match(await settings.firstTabWhenOpened(() => chord(d, Key.CONTROL, ',')), /General/);
  assert.equal(
    await d.executeScript(`const b = document.querySelector('button[aria-label="Maximize"]').getBoundingClientRect();
      return !!document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2)?.closest('button[aria-label="Maximize"]');`),
    true,
  );
  await settings.close();
  assert.match(
    await settings.firstTabWhenOpened(() => wb.chooseMenuItem('Skills', 'Manage Skills & Rules…')),
    /Skills & Rules/,
  );
  // Another tab picked inside the dialog is not a request: Ctrl+, goes back to Skills.
  await settings.chooseTab('Usage & Limits');
  await waitUntil(async () => /Usage & Limits/.test(await settings.currentTab()), { what: 'the Usage & Limits tab' });
  await settings.close();
  assert.match(await settings.firstTabWhenOpened(() => chord(d, Key.CONTROL, ',')), /Skills & Rules/);
  await settings.close();
});

// File › Create Project: the folder picked in the native dialog becomes the
// project, and its nested files go through the file facility's scope.
test('the folder picked through File › Create Project opens, and its nested files open and save', {
  skip: !haveXdotool && 'no xdotool',
}, async () => {
  const { app, d, wb, project } = current();
  const chosen = makeProject('chosen-app');
  await wb.chooseMenuItem('File', 'Create Project');
  await (await FolderPicker.find()).choose(chosen);
  await waitUntil(async () => (await wb.projectLabel()) === '📁 chosen-app', {
    what: 'the picked project',
  });
  // Stored once the project shows (an effect of it, later on a loaded machine).
  let stored;
  await waitUntil(
    async () => {
      stored = await d.executeScript(
        `return [localStorage.getItem(arguments[0]), localStorage.getItem(arguments[1])];`,
        RECENT_PROJECTS_KEY,
        ACTIVE_ROOT_KEY,
      );
      return stored[1] === chosen;
    },
    { what: 'the picked project stored' },
  );
  assert.deepEqual(
    JSON.parse(stored[0]).map((p) => p.path),
    [chosen, project],
  );
  // Picked with everything below it.
  const listing = await app.invoke('plugin:fs|read_dir', { path: path.join(chosen, 'src/deep') });
  assert.equal(listing.ok, true, JSON.stringify(listing));

  const nested = path.join(chosen, 'src/deep/a.ts');
  await wb.openWithPalette('deep/', ['src/deep/a.ts']);
  assert.equal((await wb.waitForEditor(nested)).text, PROJECT_FILES['src/deep/a.ts']);
  assert.deepEqual(await wb.tabLabels(), ['main.rs', 'a.ts']);
  await wb.typeAtEnd('// picked');
  await waitUntil(async () => (await wb.tabLabels())[1] === 'a.ts •', { what: 'the unsaved mark' });
  await chord(d, Key.CONTROL, 's');
  await waitUntil(async () => (await wb.tabLabels())[1] === 'a.ts', { what: 'the save' });
  const text = (await wb.editorModel(nested)).text;
  assert.match(text, /\/\/ picked/);
  assert.equal(fs.readFileSync(nested, 'utf8'), text);
  // The toolkit's messages about the picker (dconf without a session bus)
  // go to the program's own log, not the terminal.
  assert.doesNotMatch(app.stderr(), /dconf|WARNING|CRITICAL/);
  const log = fs.readFileSync(path.join(app.dirs.XDG_STATE_HOME, 'vexal-ide', 'vexal-ide.log'), 'utf8');
  assert.match(log, /\[vexal-ide\] started: version /);
});

// The frameless window is moved and maximized by its title bar, with a real pointer.
test('dragging the bar moves the window; a double click on it maximizes and restores', {
  skip: !haveXdotool && 'no xdotool',
}, async () => {
  const { d } = current();
  const before = win();
  const spot = await freeBarPoint(d);
  const start = windowPosition(before.id);
  xdo('mousemove', '--window', before.id, spot.x, spot.y);
  xdo('mousedown', 1);
  await sleep(150);
  for (let i = 0; i < 4; i++) {
    xdo('mousemove_relative', '--', 30, 20);
    await sleep(60);
  }
  xdo('mouseup', 1);
  await waitUntil(
    () => {
      const at = windowPosition(before.id);
      return at.x === start.x + 120 && at.y === start.y + 80;
    },
    { what: `the window to follow the drag from ${JSON.stringify(start)}` },
  );

  // The bar's layout follows the window's width: the free spot is found anew each time.
  const doubleClick = async () => {
    const spot = await freeBarPoint(d);
    xdo('mousemove', '--window', before.id, spot.x, spot.y);
    for (let i = 0; i < 2; i++) {
      xdo('mousedown', 1);
      await sleep(80);
      xdo('mouseup', 1);
      await sleep(80);
    }
  };
  await doubleClick();
  await waitUntil(() => /_NET_WM_STATE_MAXIMIZED_VERT/.test(wmState()), { what: 'a double click to maximize' });
  // A second toggle of the same double click would be asked right behind the first; once the
  // page has taken in the maximized size, the window manager has answered both.
  await waitUntil(
    async () => {
      const width = win().width;
      return width > before.width && (await d.executeScript('return innerWidth;')) === width;
    },
    { what: 'the page to take in the maximized width' },
  );
  assert.match(wmState(), /_NET_WM_STATE_MAXIMIZED_VERT/, 'one double click toggles once');
  await doubleClick();
  await waitUntil(() => !/_NET_WM_STATE_MAXIMIZED/.test(wmState()), { what: 'a second double click to restore' });
});

// A tap (press and release in the same instant, as touchpads send it) must
// not leave the window following the pointer with no button held.
test('a tap on the bar does not leave the window stuck to the pointer', {
  skip: !haveXdotool && 'no xdotool',
}, async () => {
  const { d } = current();
  const before = win();
  const spot = await freeBarPoint(d);
  const at = windowPosition(before.id);
  // What the page hears of the pointer: while the window manager moves the window, nothing.
  await d.executeScript(`
    window.__pointer = [];
    document.addEventListener('mousemove', (e) => window.__pointer.push(e.clientX + ',' + e.clientY), true);`);
  // Away from the last test's double click by more than the toolkit's double-click distance
  // (5 px), so the tap is a first click again however soon it comes.
  xdo('mousemove', '--window', before.id, spot.x - 30, spot.y);
  xdo('click', 1);
  try {
    // The window does not follow: the pointer's next move reaches the page at its new place.
    xdo('mousemove_relative', '--', 40, 40);
    const moved = `${spot.x - 30 + 40},${spot.y + 40}`;
    await waitUntil(async () => (await d.executeScript('return window.__pointer;')).includes(moved), {
      what: `the page to hear the pointer at ${moved}`,
    });
    assert.deepEqual(windowPosition(before.id), at);
  } finally {
    // A press and release ends a move the window manager may still be in.
    xdo('mousedown', 1);
    await sleep(100);
    xdo('mouseup', 1);
    await sleep(200);
  }
});

test("the bar's Maximize button maximizes and restores", async () => {
  const { d } = current();
  const before = win();
  await d.findElement(By.css('button[aria-label="Maximize"]')).click();
  await waitUntil(() => /_NET_WM_STATE_MAXIMIZED_VERT/.test(wmState()), { what: 'the window to maximize' });
  await waitUntil(() => win().width > before.width, { what: 'the maximized width' });
  await d.findElement(By.css('button[aria-label="Maximize"]')).click();
  await waitUntil(() => !/_NET_WM_STATE_MAXIMIZED/.test(wmState()), { what: 'the window to restore' });
  await waitUntil(() => win().width === before.width, { what: 'the restored width' });
});

test('Minimize hides the window and the program runs on; shown again, the window answers', {
  skip: !haveXdotool && 'no xdotool',
}, async () => {
  const { app, d } = current();
  const before = win();
  // The driver answers a click once the page has taken it in, and a page
  // hidden by that very click may not get there until it is shown again
  // (the answer then comes at once). So the answer is awaited only after
  // the window is brought back, as a user brings it back from the task bar.
  const clicked = d
    .findElement(By.css('button[aria-label="Minimize"]'))
    .click()
    .then(
      () => null,
      (err) => err,
    );
  await waitUntil(() => /_NET_WM_STATE_HIDDEN/.test(wmState()), { what: 'the window to minimize' });
  assert.equal(app.exitCode(), null, 'minimizing does not end the program');
  xdo('windowactivate', before.id);
  await waitUntil(() => !/_NET_WM_STATE_HIDDEN/.test(wmState()), { what: 'the window to show again' });
  assert.equal(await clicked, null, 'the click on Minimize is answered');
});

test('Close ends the program cleanly', async () => {
  const { app, d } = current();
  // (The driver reports the click itself as failed: its window is gone before the answer.)
  await d
    .findElement(By.css('button[aria-label="Close"]'))
    .click()
    .catch(() => undefined);
  assert.equal(await app.waitForExit(), 0, `stderr: ${app.stderr()}`);
  await apps.stop(app);
  journey = null;
});
