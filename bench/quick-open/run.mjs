// Quick open's first Ctrl+P in the real program, on projects of 2,000, 20,000
// and 200,000 files: the time from Ctrl+P to the frame that paints the
// palette's rows, against `rg --files <root> | head -2000` (the walk's own
// limit is 2,000 files) in the same round. Two openings each round, each on a
// freshly loaded page:
// - once the workbench shows and the page has been idle for 2.5 s (as a user
//   looks at it before pressing a key: the start-up rounds, the walk ahead of
//   the first opening and the editor's warm-up are over), the row's figure;
// - the moment the workbench shows, so the opening must walk the project
//   ("Indexing project files…" shows first) while the page's start-up rounds
//   still run; an opening that found the walk ahead already ended is repeated.
// The stall probe gives the page thread's longest round between the key and
// the painted rows. Run by bench/quick-open/run.sh, which gives it a display
// and a network of its own.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend } from '../../tests/e2e/lib/backend.mjs';
import {
  buildTargets,
  loadMeter,
  now,
  PAGE,
  present,
  ratioSpread,
  spread,
  stallProbe,
  startApp,
  waitUntil,
} from '../lib/page-bench.mjs';

const rounds = Number(process.argv[2] || 5);
// Files of a project: top folders of 10 folders of 50 files each, as a repository.
const SIZES = (process.env.VEXAL_BENCH_QUICK_OPEN_SIZES || '2000,20000,200000').split(',').map(Number);
const RECENTS_KEY = 'vexal_recent_projects';
const ACTIVE_ROOT_KEY = 'vexal_active_root_path';
const IDLE_MS = 2500;

buildTargets('vexal-bench-stall-probe');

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

// From inside the page (once the workbench shows): presses Ctrl+P and answers
// the time until the frame that paints this opening's rows has been drawn
// (a task posted from the frame's animation callback runs after its paint),
// whether "Indexing project files…" showed first (the opening walked) and the
// count the footer gives.
const OPENING = `const done = arguments[0];
  const dialog = () => document.querySelector('[role="dialog"][aria-label="Quick open"]');
  const open = () => {
    if (!document.querySelector('[role="menubar"]')) return requestAnimationFrame(open);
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
      const painted = new MessageChannel();
      painted.port1.onmessage = () => {
        const ms = performance.now() - t0;
        seen.disconnect();
        const footer = [...dialog().querySelectorAll('span')].map((s) => s.textContent).find((t) => / project files$/.test(t));
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        done({ ms, footer, indexing });
      };
      painted.port2.postMessage(0);
    };
    requestAnimationFrame(check);
  };
  open();`;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-bench-quick-open-'));
const backend = await startBackend();
let app;
try {
  const email = 'bench@example.com';
  backend.addUser({ email, password: 'bench pass phrase', plan: 'pro' });
  const probe = stallProbe(path.join(scratch, 'stalls'));
  app = await startApp({ env: probe.env });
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
    const idle = { page: [], ref: [], longest: [], walked: 0 };
    const early = { page: [], ref: [], longest: [] };
    let known = 0; // early openings that found the walk ahead already ended (repeated: they did not walk)
    const reload = async () => {
      await d.executeScript('window.__vexalBenchOld = true; location.reload();');
      await waitUntil(() => d.executeScript('return document.readyState !== "loading" && !window.__vexalBenchOld'), {
        what: 'the page to load again',
      });
    };
    const opening = async () => {
      const from = now();
      const got = await d.executeAsyncScript(OPENING);
      const to = now();
      await waitUntil(async () => !(await present(d, '[role="dialog"][aria-label="Quick open"]')), {
        what: 'the palette to close',
      });
      assert.equal(Number.parseInt(got.footer, 10), Math.min(files, 2000), `the palette lists ${got.footer}`);
      return { ...got, longest: probe.longest(PAGE, from, to).own };
    };
    for (let r = 0; r <= rounds; r++) {
      await reload();
      await waitUntil(() => present(d, '[role="menubar"]'), { what: 'the workbench' });
      await probe.settle(IDLE_MS);
      const a = await opening();
      const refA = reference(root);
      assert.equal(refA.lines, Math.min(files, 2000));

      await reload();
      const b = await opening();
      const refB = reference(root);
      // The walk ahead starts 300 ms after the workbench shows; on a loaded
      // machine the page may be that late to take the key, and the walk may
      // have ended by then: such an opening shows a known list, so the round
      // is repeated (a few times at most).
      if (!b.indexing) {
        assert.ok(++known <= 2 * rounds, 'the opening as the workbench shows walks the project');
        r--;
        continue;
      }
      if (r === 0) continue; // warms both up
      idle.page.push(a.ms);
      idle.ref.push(refA.ms);
      idle.longest.push(a.longest);
      if (a.indexing) idle.walked++;
      early.page.push(b.ms);
      early.ref.push(refB.ms);
      early.longest.push(b.longest);
      console.log(
        `${files} files, round ${r}: at idle Ctrl+P to painted rows ${a.ms.toFixed(1)} ms (page thread's longest round ${a.longest.toFixed(1)} ms${a.indexing ? ', walked' : ''}); ` +
          `as the workbench shows ${b.ms.toFixed(1)} ms (longest round ${b.longest.toFixed(1)} ms); rg --files | head -2000 ${refA.ms.toFixed(1)} / ${refB.ms.toFixed(1)} ms`,
      );
    }
    if (known) console.log(`${files} files: ${known} openings as the workbench shows found the walk ahead ended and were repeated`);
    results.push({ files, idle, early, load: load.report() });
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(`\nfirst Ctrl+P, Ctrl+P to the painted rows, over ${rounds} rounds, min / median / max:`);
  const line = (what, { page, ref, longest }) =>
    `    ${what}: ${spread(page)} ms (page thread's longest round ${spread(longest)} ms); ` +
    `rg --files | head -2000 ${spread(ref)} ms; ratio ${ratioSpread(page, ref)}; / goal (100 ms) ${spread(
      page.map((p) => p / 100),
      2,
    )}×`;
  for (const { files, idle, early, load } of results) {
    console.log(`  ${files} files (${load}):`);
    console.log(line(`at idle (${idle.walked} of ${idle.page.length} walked)`, idle));
    console.log(line('as the workbench shows (walks)', early));
  }
} finally {
  await app?.stop();
  await backend.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
