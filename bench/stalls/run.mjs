// The longest stall of the window's main loop while a user starts the program,
// signs in and opens the first file in the editor, in the real program against
// a real backend. bench/stalls/stall_probe.cpp, preloaded, logs every round of
// the loop that took longer than 4 ms; this script marks when each phase
// begins and ends (the same monotonic clock) and sorts the rounds into them.
// The reference, measured in the same run: one frame at 60 Hz (16.7 ms), and
// the longest round of a bare WebKitGTK window's loop over the same time, which
// shows what the machine's load alone does to a loop. Run by bench/stalls/run.sh.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { buildDir, repoRoot, startApp, waitUntil } from '../../tests/e2e/lib/app.mjs';
import { startBackend } from '../../tests/e2e/lib/backend.mjs';

// The end-to-end suite's driver package, installed by the project's set-up.
const { By, Key } = createRequire(path.join(repoRoot, 'tests', 'e2e', 'package.json'))('selenium-webdriver');
const runs = Number(process.argv[2] || 3);
const FRAME_MS = 1000 / 60;
const probe = path.join(buildDir, 'bench', 'libvexal-bench-stall-probe.so');
const now = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, as the probe's stamps
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const present = async (d, css) => (await d.findElements(By.css(css))).length > 0;

execFileSync('cmake', ['--build', buildDir, '--target', 'vexal-bench-stall-probe', 'vexal-bench-bare-webview'], {
  stdio: 'ignore',
});

/** Rounds of the log: {at (ns, bigint), wall, cpu, own (ms)}; own = wall less the wait for a core. */
function readRounds(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => {
      const [at, wall, cpu, queued] = l.split(' ');
      return {
        at: BigInt(at),
        wall: Number(wall) / 1000,
        cpu: Number(cpu) / 1000,
        own: Math.max(0, Number(wall) - Number(queued || 0)) / 1000,
      };
    });
}

/** Waits until the loop has had no round over the probe's floor for `quietMs`. */
async function settle(file, quietMs = 600, limitMs = 15000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const rounds = readRounds(file);
    const last = rounds.length ? rounds[rounds.length - 1].at : 0n;
    if (Number(now() - last) / 1e6 > quietMs || Date.now() > end) return;
    await sleep(100);
  }
}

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

async function oneRun(backend, user, scratch, i) {
  const log = path.join(scratch, `stalls-${i}.log`);
  const project = path.join(scratch, `project-${i}`);
  makeProject(project);
  const phases = [];
  // The workbench opens the program's working folder when no project was opened before.
  process.chdir(project);
  let t = now();
  const app = await startApp({
    env: { LD_PRELOAD: probe, VEXAL_STALL_LOG: log, VEXAL_STALL_PROGRAM: 'vexal-ide' },
  });
  try {
    const d = app.driver;
    await waitUntil(() => present(d, 'input[placeholder="Password"]'), { what: 'the sign-in screen' });
    await settle(log);
    phases.push({ name: 'start', from: t, to: now() });

    t = now();
    await d.findElement(By.css('input[type="email"]')).sendKeys(user.email);
    await d.findElement(By.css('input[placeholder="Password"]')).sendKeys(user.password, Key.ENTER);
    await waitUntil(() => present(d, '[role="menubar"]'), { timeout: 20000, what: 'the workbench' });
    await settle(log);
    phases.push({ name: 'sign-in', from: t, to: now() });

    t = now();
    await d.actions().keyDown(Key.CONTROL).sendKeys('p').keyUp(Key.CONTROL).perform();
    const input = '[role="dialog"][aria-label="Quick open"] input';
    await waitUntil(() => present(d, input), { what: 'the palette' });
    await waitUntil(() => present(d, '[role="dialog"][aria-label="Quick open"] [role="option"]'), {
      what: 'the palette rows',
    });
    await d.findElement(By.css(input)).sendKeys('main.ts');
    await waitUntil(
      () =>
        d.executeScript(
          `const rows = document.querySelectorAll('[role="dialog"][aria-label="Quick open"] [role="option"]');
           return rows.length === 1 && rows[0].textContent.includes('src/main.ts');`,
        ),
      { what: 'the palette to show the file' },
    );
    await d.findElement(By.css(input)).sendKeys(Key.ENTER);
    await waitUntil(
      () =>
        d.executeScript(
          `return !!window.monaco?.editor.getModels().length &&
             !!document.querySelector('.monaco-editor .view-lines')?.textContent.includes('greet');`,
        ),
      { timeout: 30000, what: 'the editor showing the file' },
    );
    // The language worker answers once it is up: then the editor is fully open.
    await d.executeAsyncScript(`const done = arguments[0];
      const m = window.monaco.editor.getModels()[0];
      window.monaco.languages.typescript.getTypeScriptWorker()
        .then((get) => get(m.uri)).then((w) => w.getSemanticDiagnostics(m.uri.toString()))
        .then(() => done(true), () => done(false));`);
    await settle(log);
    phases.push({ name: 'first editor open', from: t, to: now() });
  } finally {
    await app.stop();
    process.chdir(scratch);
  }
  const rounds = readRounds(log);
  return phases.map((p) => {
    const inside = rounds.filter((r) => r.at >= p.from && r.at < p.to);
    const longest = inside.reduce((a, r) => (r.wall > a.wall ? r : a), { wall: 0, cpu: 0, own: 0 });
    const own = inside.reduce((a, r) => Math.max(a, r.own), 0);
    const ms = Number(p.to - p.from) / 1e6;
    return {
      name: p.name,
      ms,
      longest: longest.wall,
      cpuOfLongest: longest.cpu,
      own,
      overFrame: inside.filter((r) => r.own > FRAME_MS).length,
    };
  });
}

/** The reference: a bare WebKitGTK window starting with an empty page, its longest stall in its first seconds. */
async function bareRun(scratch, i, ms = 4000) {
  const log = path.join(scratch, `bare-${i}.log`);
  const child = spawn(path.join(buildDir, 'bench', 'vexal-bench-bare-webview'), ['--in-loop'], {
    env: { ...process.env, LD_PRELOAD: probe, VEXAL_STALL_LOG: log, VEXAL_STALL_PROGRAM: 'vexal-bench-bare-webview' },
    stdio: 'ignore',
  });
  const from = now();
  await sleep(ms);
  const to = now();
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  const inside = readRounds(log).filter((r) => r.at >= from && r.at < to);
  return inside.reduce((a, r) => Math.max(a, r.own), 0);
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};
const fmt = ({ min, median, max }) => `${min.toFixed(1)} / ${median.toFixed(1)} / ${max.toFixed(1)}`;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-bench-stalls-'));
const backend = await startBackend();
try {
  const user = backend.addUser({ email: 'bench@example.com', password: 'bench pass phrase', plan: 'pro' });
  const results = [];
  const bare = [];
  for (let i = 0; i < runs; i++) {
    const phases = await oneRun(backend, user, scratch, i);
    results.push(phases);
    bare.push(await bareRun(scratch, i));
    console.log(
      `run ${i + 1}: ` +
        phases
          .map(
            (p) =>
              `${p.name}: longest ${p.longest.toFixed(1)} ms (CPU ${p.cpuOfLongest.toFixed(1)}), ` +
              `own ${p.own.toFixed(1)} ms, ${p.overFrame} over a frame`,
          )
          .join('; ') +
        `; bare window's start: own ${bare[i].toFixed(1)} ms`,
    );
  }
  assert.ok(results.length > 0);
  console.log(`main-loop stalls over ${runs} runs, min / median / max (ms):`);
  const names = results[0].map((p) => p.name);
  for (const [k, name] of names.entries()) {
    const wall = stats(results.map((r) => r[k].longest));
    const own = stats(results.map((r) => r[k].own));
    console.log(`  ${name.padEnd(18)} longest ${fmt(wall)}; own (less the wait for a core) ${fmt(own)}`);
  }
  console.log(`  bare WebKitGTK window's start: own ${fmt(stats(bare))}`);
  const ratio = (xs, ref) => fmt(stats(xs.map((x) => x / ref)));
  for (const [k, name] of names.entries()) {
    console.log(`${name}: own longest stall / one frame (16.7 ms): ${ratio(results.map((r) => r[k].own), FRAME_MS)}`);
  }
  const start = results.map((r) => r[0].own);
  console.log(
    `start: own longest stall / bare window's start (same run): ${fmt(stats(start.map((w, i) => w / Math.max(bare[i], 1))))}`,
  );
} finally {
  await backend.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
