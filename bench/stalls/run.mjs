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
import { By, Key } from 'selenium-webdriver';
import { buildDir, startApp, waitUntil } from '../../tests/e2e/lib/app.mjs';
import { startBackend } from '../../tests/e2e/lib/backend.mjs';

const runs = Number(process.argv[2] || 3);
const FRAME_MS = 1000 / 60;
const probe = path.join(buildDir, 'bench', 'libvexal-bench-stall-probe.so');
const now = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, as the probe's stamps
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const present = async (d, css) => (await d.findElements(By.css(css))).length > 0;

execFileSync('cmake', ['--build', buildDir, '--target', 'vexal-bench-stall-probe', 'vexal-bench-bare-webview'], {
  stdio: 'ignore',
});

/** Rounds of the log: {at (ns, bigint), wall (ms), cpu (ms)}. */
function readRounds(file) {
  if (!fs.existsSync(file)) return [];
  return fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => {
      const [at, wall, cpu] = l.split(' ');
      return { at: BigInt(at), wall: Number(wall) / 1000, cpu: Number(cpu) / 1000 };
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
  let t = now();
  const app = await startApp({
    env: { LD_PRELOAD: probe, VEXAL_STALL_LOG: log, VEXAL_STALL_PROGRAM: 'vexal-ide' },
  });
  try {
    const d = app.driver;
    await waitUntil(() => present(d, 'input[placeholder="Password"]'), { what: 'the sign-in screen' });
    // The project the workbench opens once signed in.
    await d.executeScript(
      `localStorage.setItem('vexal_recent_projects', arguments[0]); localStorage.setItem('vexal_active_root_path', arguments[1]);`,
      JSON.stringify([{ name: 'bench', path: project, lastOpened: 1 }]),
      project,
    );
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
    await d.findElement(By.css(input)).sendKeys('main.ts', Key.ENTER);
    await waitUntil(
      () =>
        d.executeScript(
          `return !!document.querySelector('.monaco-editor .view-lines')?.textContent.includes('greet');`,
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
  }
  const rounds = readRounds(log);
  return phases.map((p) => {
    const inside = rounds.filter((r) => r.at >= p.from && r.at < p.to);
    const longest = inside.reduce((a, r) => (r.wall > a.wall ? r : a), { wall: 0, cpu: 0 });
    const busiest = inside.reduce((a, r) => Math.max(a, r.cpu), 0);
    const ms = Number(p.to - p.from) / 1e6;
    return { name: p.name, ms, longest: longest.wall, cpuOfLongest: longest.cpu, busiest, overFrame: inside.filter((r) => r.wall > FRAME_MS).length };
  });
}

/** The reference loop: a bare WebKitGTK window with an empty page, probed for `ms`. */
async function bareRun(scratch, i, ms) {
  const log = path.join(scratch, `bare-${i}.log`);
  const child = spawn(path.join(buildDir, 'bench', 'vexal-bench-bare-webview'), [], {
    env: { ...process.env, LD_PRELOAD: probe, VEXAL_STALL_LOG: log, VEXAL_STALL_PROGRAM: 'vexal-bench-bare-webview' },
    stdio: 'ignore',
  });
  await sleep(1500); // past its own start
  const from = now();
  await sleep(ms);
  const to = now();
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  const inside = readRounds(log).filter((r) => r.at >= from && r.at < to);
  return inside.reduce((a, r) => Math.max(a, r.wall), 0);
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
    const total = phases.reduce((a, p) => a + p.ms, 0);
    bare.push(await bareRun(scratch, i, Math.min(total, 8000)));
    console.log(
      `run ${i + 1}: ` +
        phases
          .map((p) => `${p.name} longest ${p.longest.toFixed(1)} ms (CPU ${p.cpuOfLongest.toFixed(1)}), ${p.overFrame} over a frame`)
          .join('; ') +
        `; bare window longest ${bare[i].toFixed(1)} ms`,
    );
  }
  assert.ok(results.length > 0);
  console.log(`main-loop stalls over ${runs} runs, min / median / max (ms):`);
  const names = results[0].map((p) => p.name);
  for (const [k, name] of names.entries()) {
    const wall = stats(results.map((r) => r[k].longest));
    const cpu = stats(results.map((r) => r[k].busiest));
    console.log(`  ${name.padEnd(18)} longest ${fmt(wall)}; most CPU in one round ${fmt(cpu)}`);
  }
  const worst = results.map((r) => Math.max(...r.map((p) => p.longest)));
  const worstCpu = results.map((r) => Math.max(...r.map((p) => p.busiest)));
  console.log(`  bare WebKitGTK window, same span: longest ${fmt(stats(bare))}`);
  const ratio = (xs, ref) => fmt(stats(xs.map((x) => x / ref)));
  console.log(`longest stall / one frame (16.7 ms): ${ratio(worst, FRAME_MS)}`);
  console.log(`most main-thread CPU in one round / one frame: ${ratio(worstCpu, FRAME_MS)}`);
  console.log(
    `longest stall / bare window's longest (same run): ${fmt(stats(worst.map((w, i) => w / Math.max(bare[i], 1))))}`,
  );
} finally {
  await backend.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
