// Quick open's first Ctrl+P in the real program, on projects of 2,000, 20,000
// and 200,000 files: the time from Ctrl+P to the palette showing its rows when
// the opening must walk the project (no list of it known yet: Ctrl+P the moment
// the workbench shows, before the walk ahead of the first opening starts),
// against `rg --files <root> | head -2000` (the walk's own limit is 2,000
// files) in the same round. Run by bench/quick-open/run.sh, which gives it a
// display and a network of its own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend } from '../../tests/e2e/lib/backend.mjs';
import { loadMeter, present, ratioSpread, spread, startApp, waitUntil } from '../lib/page-bench.mjs';

const rounds = Number(process.argv[2] || 5);
// Files of a project: top folders of 10 folders of 50 files each, as a repository.
const SIZES = (process.env.VEXAL_BENCH_QUICK_OPEN_SIZES || '2000,20000,200000').split(',').map(Number);
const RECENTS_KEY = 'vexal_recent_projects';
const ACTIVE_ROOT_KEY = 'vexal_active_root_path';

function makeProject(root, files) {
  let n = 0;
  for (let a = 0; n < files; a++) {
    for (let b = 0; b < 10 && n < files; b++) {
      const dir = path.join(root, `pkg${a}`, `mod${b}`);
      fs.mkdirSync(dir, { recursive: true });
      for (let f = 0; f < 50 && n < files; f++, n++) fs.writeFileSync(path.join(dir, `file${f}.ts`), '');
    }
  }
  assert.equal(n, files);
}

/** `rg --files <root> | head -2000`: milliseconds, and the lines it gave. */
function reference(root) {
  const t = process.hrtime.bigint();
  const out = execFileSync('sh', ['-c', 'rg --files "$1" | head -2000', 'sh', root], { maxBuffer: 64 << 20 });
  const ms = Number(process.hrtime.bigint() - t) / 1e6;
  return { ms, lines: out.toString().split('\n').filter(Boolean).length };
}

// Reloads the page and, from inside it, presses Ctrl+P the moment the
// workbench shows; answers the time until this opening's rows show, whether
// "Indexing project files…" showed first (the opening walked) and the count
// the footer gives.
const FIRST_OPENING = `const done = arguments[0];
  const dialog = () => document.querySelector('[role="dialog"][aria-label="Quick open"]');
  const wait = () => {
    if (!document.querySelector('[role="menubar"]')) return requestAnimationFrame(wait);
    let indexing = false;
    const seen = new MutationObserver(() => {
      if (dialog()?.textContent.includes('Indexing project files')) indexing = true;
    });
    seen.observe(document.body, { childList: true, subtree: true, characterData: true });
    const t0 = performance.now();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true, bubbles: true }));
    const check = () => {
      const rows = dialog()?.querySelectorAll('[role="option"]').length ?? 0;
      if (rows === 0) return requestAnimationFrame(check);
      const ms = performance.now() - t0;
      seen.disconnect();
      const footer = [...dialog().querySelectorAll('span')].map((s) => s.textContent).find((t) => / project files$/.test(t));
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      done({ ms, footer, indexing });
    };
    check();
  };
  wait();`;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-bench-quick-open-'));
const backend = await startBackend();
let app;
try {
  const email = 'bench@example.com';
  backend.addUser({ email, password: 'bench pass phrase', plan: 'pro' });
  app = await startApp();
  const d = app.driver;
  await waitUntil(() => present(d, 'input[placeholder="Password"]'), { what: 'the sign-in screen' });
  assert.equal((await app.invoke('write_ide_session', { token: backend.issueToken(email), user: { email } })).ok, true);
  const results = [];
  for (const files of SIZES) {
    const root = path.join(scratch, `project-${files}`);
    makeProject(root, files);
    reference(root); // warms the tree into the page cache
    await d.executeScript(
      'localStorage.setItem(arguments[0], arguments[1]); localStorage.setItem(arguments[2], arguments[3]);',
      RECENTS_KEY,
      JSON.stringify([{ name: path.basename(root), path: root, lastOpened: 1 }]),
      ACTIVE_ROOT_KEY,
      root,
    );
    const load = loadMeter();
    const page = [];
    const ref = [];
    let known = 0; // openings that found the walk ahead already ended (repeated: they did not walk)
    for (let r = 0; r <= rounds; r++) {
      await d.executeScript('window.__vexalBenchOld = true; location.reload();');
      await waitUntil(() => d.executeScript('return document.readyState !== "loading" && !window.__vexalBenchOld'), {
        what: 'the page to load again',
      });
      const got = await d.executeAsyncScript(FIRST_OPENING);
      await waitUntil(async () => !(await present(d, '[role="dialog"][aria-label="Quick open"]')), {
        what: 'the palette to close',
      });
      const n = reference(root);
      // The walk ahead starts 300 ms after the workbench shows; on a loaded
      // machine the page may be that late to take the key, and the walk may
      // have ended by then: such an opening shows a known list, so it is
      // repeated (a few times at most).
      if (!got.indexing) {
        assert.ok(++known <= 2 * rounds, 'the first opening walks the project');
        r--;
        continue;
      }
      assert.equal(Number.parseInt(got.footer, 10), Math.min(files, 2000), `the palette lists ${got.footer}`);
      assert.equal(n.lines, Math.min(files, 2000));
      if (r === 0) continue; // warms both up
      page.push(got.ms);
      ref.push(n.ms);
      console.log(`${files} files, round ${r}: Ctrl+P to rows ${got.ms.toFixed(1)} ms; rg --files | head -2000 ${n.ms.toFixed(1)} ms`);
    }
    if (known) console.log(`${files} files: ${known} openings found the walk ahead ended and were repeated`);
    results.push({ files, page, ref, load: load.report() });
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(`\nfirst Ctrl+P (the opening walks), over ${rounds} rounds, min / median / max:`);
  for (const { files, page, ref, load } of results) {
    console.log(
      `  ${String(files).padStart(6)} files: ${spread(page)} ms; rg --files | head -2000 ${spread(ref)} ms; ` +
        `ratio ${ratioSpread(page, ref)}; / goal (100 ms) ${spread(
          page.map((p) => p / 100),
          2,
        )}× (${load})`,
    );
  }
} finally {
  await app?.stop();
  await backend.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
