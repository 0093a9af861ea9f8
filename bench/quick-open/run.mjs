// Quick open on a 20,000-file project in the real program: the time from
// Ctrl+P to the palette showing its rows (the project walk through the host's
// folder listings, then one render), against listing the same tree natively
// in the same run (`rg --files` where installed, else `find`). Run by
// bench/quick-open/run.sh, which gives it a display and a network of its own.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { repoRoot, startApp, waitUntil } from '../../tests/e2e/lib/app.mjs';
import { startBackend } from '../../tests/e2e/lib/backend.mjs';

const { By } = createRequire(path.join(repoRoot, 'tests', 'e2e', 'package.json'))('selenium-webdriver');
const rounds = Number(process.argv[2] || 9);
const FILES = 20000;

// 20,000 files: 40 top folders of 10 folders of 50 files each, as a mid-sized repository.
function makeProject(root) {
  let n = 0;
  for (let a = 0; a < 40; a++) {
    for (let b = 0; b < 10; b++) {
      const dir = path.join(root, `pkg${a}`, `mod${b}`);
      fs.mkdirSync(dir, { recursive: true });
      for (let f = 0; f < 50; f++, n++) fs.writeFileSync(path.join(dir, `file${f}.ts`), '');
    }
  }
  assert.equal(n, FILES);
}

function nativeListing(root) {
  const hasRg = spawnSync('rg', ['--version'], { stdio: 'ignore' }).status === 0;
  const [cmd, args] = hasRg ? ['rg', ['--files', root]] : ['find', [root, '-type', 'f']];
  const t = process.hrtime.bigint();
  const out = execFileSync(cmd, args, { maxBuffer: 64 << 20 });
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  return { ms, name: hasRg ? 'rg --files' : 'find -type f', files: out.toString().split('\n').filter(Boolean).length };
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `${s[0].toFixed(1)} / ${s[Math.floor(s.length / 2)].toFixed(1)} / ${s[s.length - 1].toFixed(1)}`;
};

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-bench-quick-open-'));
const project = path.join(scratch, 'big-project');
makeProject(project);
const backend = await startBackend();
const here = process.cwd();
let app;
try {
  const email = 'bench@example.com';
  backend.addUser({ email, password: 'bench pass phrase', plan: 'pro' });
  process.chdir(project); // the workbench opens the program's working folder
  app = await startApp();
  process.chdir(here);
  const d = app.driver;
  await waitUntil(async () => (await d.findElements(By.css('input[placeholder="Password"]'))).length > 0, {
    what: 'the sign-in screen',
  });
  assert.equal((await app.invoke('write_ide_session', { token: backend.issueToken(email), user: { email } })).ok, true);
  const showWorkbench = async () => {
    await d.executeScript('location.reload();');
    await waitUntil(async () => (await d.findElements(By.css('[role="menubar"]'))).length > 0, {
      timeout: 20000,
      what: 'the workbench',
    });
  };
  // Ctrl+P, then the time until this opening's rows show (the palette draws
  // nothing while closed, so no row of an earlier opening is left), and whether
  // "Indexing project files…" showed first (no list of the project known yet).
  const openPalette = async () => {
    const page = await d.executeAsyncScript(`const done = arguments[0];
      let indexing = false;
      const seen = new MutationObserver(() => {
        if (document.body.textContent.includes('Indexing project files')) indexing = true;
      });
      seen.observe(document.body, { childList: true, subtree: true, characterData: true });
      const t0 = performance.now();
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true, bubbles: true }));
      const dialog = () => document.querySelector('[role="dialog"][aria-label="Quick open"]');
      const check = () => {
        const rows = dialog()?.querySelectorAll('[role="option"]').length ?? 0;
        if (rows > 0) {
          seen.disconnect();
          const ms = performance.now() - t0;
          const footer = [...dialog().querySelectorAll('span')].map((s) => s.textContent).find((t) => / project files$/.test(t));
          window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
          done({ ms, footer, indexing });
        } else requestAnimationFrame(check);
      };
      check();`);
    await waitUntil(async () => (await d.findElements(By.css('[role="dialog"][aria-label="Quick open"]'))).length === 0, {
      what: 'the palette to close',
    });
    return page;
  };

  // The first Ctrl+P at once as the workbench shows: the walk of the project
  // has not ended (or started) yet, so the palette waits for it.
  const cold = [];
  const coldRounds = Math.max(3, Math.ceil(rounds / 3));
  for (let r = 1; r <= coldRounds; r++) {
    await showWorkbench();
    const page = await openPalette();
    cold.push(page.ms);
    console.log(`first opening ${r}: Ctrl+P to rows ${page.ms.toFixed(1)} ms (${page.indexing ? 'walked then' : 'list known'})`);
  }
  // Later openings: the list of the last walk shows while this opening's walk runs.
  const palette = [];
  const native = [];
  let listed = 0;
  for (let r = 0; r <= rounds; r++) {
    const page = await openPalette();
    const n = nativeListing(project);
    if (r === 0) {
      listed = Number.parseInt(page.footer, 10);
      console.log(`reference: ${n.name} (${n.files} files); the palette lists ${listed} (its limit is 2000)`);
      continue; // the first round warms both up
    }
    palette.push(page.ms);
    native.push(n.ms);
    console.log(`round ${r}: Ctrl+P to rows ${page.ms.toFixed(1)} ms; ${n.name} ${n.ms.toFixed(1)} ms`);
  }
  console.log(`over ${rounds} rounds, min / median / max:`);
  console.log(`  Ctrl+P to the palette's rows, ${FILES}-file project: ${stats(palette)} ms (goal 100 ms)`);
  console.log(`  native listing of the same tree: ${stats(native)} ms`);
  console.log(`  ratio palette / native listing: ${stats(palette.map((p, i) => p / native[i]))}`);
  console.log(`  ratio palette / goal (100 ms): ${stats(palette.map((p) => p / 100))}`);
  console.log(`  first Ctrl+P at once after start (${coldRounds} starts): ${stats(cold)} ms; ratio / goal ${stats(cold.map((p) => p / 100))}`);
} finally {
  process.chdir(here);
  await app?.stop();
  await backend.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
