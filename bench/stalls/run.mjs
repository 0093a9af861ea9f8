// The longest stall of the page's own thread (the web process: React, the
// editor) and of the window's main loop while a user starts the program,
// signs in and opens the first file in the editor, in the real program against
// a real backend. bench/stalls/stall_probe.cpp, preloaded, logs every round of
// either loop that took longer than 4 ms; this script marks when each phase
// begins and ends (the same monotonic clock) and sorts the rounds into them.
// The references, measured in the same run: one frame at 60 Hz (16.7 ms), and
// the longest round of both loops of a bare WebKitGTK window over its start,
// which shows what the machine's load alone does to a loop. Run by
// bench/stalls/run.sh.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend } from '../../tests/e2e/lib/backend.mjs';
import {
  buildDir,
  buildTargets,
  FRAME_MS,
  HOST,
  loadMeter,
  now,
  PAGE,
  present,
  sleep,
  spread,
  stallProbe,
  startApp,
  waitUntil,
  webdriver,
} from '../lib/page-bench.mjs';

const { By, Key } = webdriver;
const runs = Number(process.argv[2] || 3);
const IDLE_MS = 2500;

buildTargets('vexal-bench-stall-probe', 'vexal-bench-bare-webview');

// A small TypeScript project: its first file brings up the editor, its
// language worker and the editor API.
function makeProject(root) {
  fs.mkdirSync(path.join(root, 'src'), { recursive: true });
  fs.writeFileSync(
    path.join(root, 'src', 'main.ts'),
    `export function greet(name: string): string {\n  return \`Hello, \${name}\`;\n}\n`.repeat(20),
  );
  fs.writeFileSync(path.join(root, 'README.md'), '# bench\n');
}

// The steps of the first editor open, each from its start to the next's: the
// longest page round is told per step, so a figure says where it fell.
const OPEN_STEPS = ['Ctrl+P to the palette rows', 'typing the name', 'Enter to the file shown', 'the language worker'];

async function openFirstFile(d, mark) {
  mark();
  await d.actions().keyDown(Key.CONTROL).sendKeys('p').keyUp(Key.CONTROL).perform();
  const input = '[role="dialog"][aria-label="Quick open"] input';
  await waitUntil(() => present(d, input), { what: 'the palette' });
  await waitUntil(() => present(d, '[role="dialog"][aria-label="Quick open"] [role="option"]'), {
    what: 'the palette rows',
  });
  mark();
  await d.findElement(By.css(input)).sendKeys('main.ts');
  await waitUntil(
    () =>
      d.executeScript(
        `const rows = document.querySelectorAll('[role="dialog"][aria-label="Quick open"] [role="option"]');
         return rows.length === 1 && rows[0].textContent.includes('src/main.ts');`,
      ),
    { what: 'the palette to show the file' },
  );
  mark();
  await d.findElement(By.css(input)).sendKeys(Key.ENTER);
  await waitUntil(
    () =>
      d.executeScript(
        `return !!window.monaco?.editor.getModels().some((m) => m.uri.path.endsWith('/src/main.ts')) &&
           !!document.querySelector('[data-testid="editor-area"] .monaco-editor .view-lines')?.textContent.includes('greet');`,
      ),
    { timeout: 30000, what: 'the editor showing the file' },
  );
  // The language worker answers once it is up: then the editor is fully open.
  mark();
  await d.executeAsyncScript(`const done = arguments[0];
    const m = window.monaco.editor.getModels().find((m) => m.uri.path.endsWith('/src/main.ts'));
    window.monaco.languages.typescript.getTypeScriptWorker()
      .then((get) => get(m.uri)).then((w) => w.getSemanticDiagnostics(m.uri.toString()))
      .then(() => done(true), () => done(false));`);
}

async function oneRun(user, scratch, i) {
  const probe = stallProbe(path.join(scratch, `stalls-${i}`));
  const project = path.join(scratch, `project-${i}`);
  makeProject(project);
  const phases = [];
  let steps = [];
  // The workbench opens the program's working folder when no project was opened before.
  process.chdir(project);
  let t = now();
  const app = await startApp({ env: probe.env });
  try {
    const d = app.driver;
    await waitUntil(() => present(d, 'input[placeholder="Password"]'), { what: 'the sign-in screen' });
    await probe.settle();
    phases.push({ name: 'start', from: t, to: now() });

    t = now();
    await d.findElement(By.css('input[type="email"]')).sendKeys(user.email);
    await d.findElement(By.css('input[placeholder="Password"]')).sendKeys(user.password, Key.ENTER);
    await waitUntil(() => present(d, '[role="menubar"]'), { timeout: 20000, what: 'the workbench' });
    // A user looks at the workbench a moment before opening a file: the phase
    // ends once neither thread had a round over 4 ms for 2.5 s, so what the
    // page does at its first idle moments after it shows falls in it.
    await probe.settle(IDLE_MS);
    phases.push({ name: 'sign-in', from: t, to: now() });

    t = now();
    const marks = [];
    await openFirstFile(d, () => marks.push(now()));
    await probe.settle();
    phases.push({ name: 'first editor open', from: t, to: now() });
    marks.push(phases.at(-1).to);
    steps = OPEN_STEPS.map((name, k) => ({ name, page: probe.longest(PAGE, marks[k], marks[k + 1]) }));
  } finally {
    await app.stop();
    process.chdir(scratch);
  }
  return {
    phases: phases.map((p) => ({
      name: p.name,
      ms: Number(p.to - p.from) / 1e6,
      host: probe.longest(HOST, p.from, p.to),
      page: probe.longest(PAGE, p.from, p.to),
      pageOverFrame: probe.rounds(PAGE, p.from, p.to).filter((r) => r.own > FRAME_MS).length,
    })),
    steps,
  };
}

/** The reference: a bare WebKitGTK window starting with an empty page, the longest rounds of both loops over its first seconds. */
async function bareRun(scratch, i, ms = 4000) {
  const probe = stallProbe(path.join(scratch, `bare-${i}`), ['vexal-bench-bare-webview', PAGE]);
  const child = spawn(path.join(buildDir, 'bench', 'vexal-bench-bare-webview'), ['--in-loop'], {
    env: { ...process.env, ...probe.env },
    stdio: 'ignore',
  });
  const from = now();
  await sleep(ms);
  const to = now();
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  return { host: probe.longest('vexal-bench-bare-webview', from, to), page: probe.longest(PAGE, from, to) };
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-bench-stalls-'));
const backend = await startBackend();
try {
  const user = backend.addUser({ email: 'bench@example.com', password: 'bench pass phrase', plan: 'pro' });
  const results = [];
  const bare = [];
  for (let i = 0; i < runs; i++) {
    const load = loadMeter();
    const { phases, steps } = await oneRun(user, scratch, i);
    results.push(phases);
    bare.push(await bareRun(scratch, i));
    const b = bare[i];
    console.log(
      `run ${i + 1} (${load.report()}):\n` +
        phases
          .map(
            (p) =>
              `  ${p.name.padEnd(18)} page thread: longest ${p.page.wall.toFixed(1)} ms (own ${p.page.own.toFixed(1)}, ` +
              `CPU ${p.page.cpu.toFixed(1)}), ${p.pageOverFrame} rounds over a frame; ` +
              `window loop: longest ${p.host.wall.toFixed(1)} ms (own ${p.host.own.toFixed(1)})`,
          )
          .join('\n') +
        `\n  first editor open, page thread's longest own round by step: ${steps
          .map((st) => `${st.name} ${st.page.own.toFixed(1)} ms`)
          .join(', ')}` +
        `\n  bare window's start: page thread own ${b.page.own.toFixed(1)} ms, window loop own ${b.host.own.toFixed(1)} ms`,
    );
  }
  assert.ok(results.length > 0);
  const names = results[0].map((p) => p.name);
  console.log(`\nover ${runs} runs, min / median / max (ms; own = less the wait for a core):`);
  for (const [k, name] of names.entries()) {
    const at = (f) => results.map((r) => f(r[k]));
    console.log(
      `  ${name.padEnd(18)} page thread own ${spread(at((p) => p.page.own))}, window loop own ${spread(at((p) => p.host.own))}`,
    );
  }
  console.log(
    `  bare window's start  page thread own ${spread(bare.map((b) => b.page.own))}, window loop own ${spread(bare.map((b) => b.host.own))}`,
  );
  console.log('\nratios, min / median / max:');
  for (const [k, name] of names.entries()) {
    const page = results.map((r) => r[k].page.own / FRAME_MS);
    const host = results.map((r) => r[k].host.own / FRAME_MS);
    console.log(`  ${name}: longest page-thread round / one frame ${spread(page, 2)}×; window loop / one frame ${spread(host, 2)}×`);
  }
  const start = results.map((r, i) => r[0].page.own / Math.max(bare[i].page.own, 1));
  console.log(`  start: page thread's longest round / the bare window's (same run) ${spread(start, 2)}×`);
} finally {
  await backend.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
