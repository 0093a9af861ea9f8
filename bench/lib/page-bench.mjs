// What the page benches share: the real program started under the stall
// probe (bench/stalls/stall_probe.cpp) on its window's thread and on the
// page's own (the web process), a frame recorder put into the page, the
// machine's load over a run, and min / median / max of a list of figures.
// Every page figure is taken in the real window against a reference measured
// in the same run; these machines paint without a GPU, so the ratio, not the
// absolute time, is the figure.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { buildDir, repoRoot, startApp, waitUntil } from '../../tests/e2e/lib/app.mjs';

export { buildDir, repoRoot, startApp, waitUntil };
// The end-to-end suite's driver package, installed by the project's set-up.
export const webdriver = createRequire(path.join(repoRoot, 'tests', 'e2e', 'package.json'))('selenium-webdriver');
const { By } = webdriver;

export const FRAME_MS = 1000 / 60;
export const HOST = 'vexal-ide';
export const PAGE = 'WebKitWebProcess';
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
/** CLOCK_MONOTONIC in ns, the clock of the probe's stamps. */
export const now = () => process.hrtime.bigint();
export const present = async (d, css) => (await d.findElements(By.css(css))).length > 0;

/**
 * Builds bench targets of the build folder (the probe, the bare window, …). A
 * folder that is no build folder (a copy of an earlier build's bin/ and bench/,
 * to measure it again) is taken as it is.
 */
export function buildTargets(...targets) {
  if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) return;
  execFileSync('cmake', ['--build', buildDir, '--target', ...targets], { stdio: 'ignore' });
}

// --- figures -----------------------------------------------------------------

export function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
}

/** "min / median / max" of the list. */
export function spread(xs, digits = 1, unit = '') {
  if (xs.length === 0) return '-';
  const { min, median, max } = stats(xs);
  return `${min.toFixed(digits)} / ${median.toFixed(digits)} / ${max.toFixed(digits)}${unit}`;
}

/** "min / median / max" of the ratios a[i] / b[i]. */
export function ratioSpread(a, b, digits = 2) {
  return `${spread(
    a.map((x, i) => x / Math.max(b[i], 1e-9)),
    digits,
  )}×`;
}

// --- the machine's load --------------------------------------------------------

function cpuTimes() {
  const line = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = line[3] + (line[4] || 0);
  return { idle, total: line.reduce((a, b) => a + b, 0) };
}
const loadAvg = () => Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

/**
 * The load of the machine over a stretch of a run (other programs share it):
 * `report()` gives the 1-minute load average at both ends and how busy the
 * cores were in between.
 */
export function loadMeter() {
  const at = { cpu: cpuTimes(), load: loadAvg() };
  return {
    report() {
      const cpu = cpuTimes();
      const busy = 1 - (cpu.idle - at.cpu.idle) / Math.max(1, cpu.total - at.cpu.total);
      return `load ${at.load.toFixed(1)} → ${loadAvg().toFixed(1)}, cores ${(busy * 100).toFixed(0)} % busy (${os.cpus().length})`;
    },
  };
}

// --- the stall probe -----------------------------------------------------------

/**
 * The probe for a program started with `env`: the rounds longer than 4 ms of
 * the main loops of the host and of the page's web process, each in a log of
 * its own beside `base`.
 */
export function stallProbe(base, programs = [HOST, PAGE]) {
  return {
    env: {
      LD_PRELOAD: path.join(buildDir, 'bench', 'libvexal-bench-stall-probe.so'),
      VEXAL_STALL_LOG: base,
      VEXAL_STALL_PROGRAM: programs.join(','),
    },
    /** Rounds of `program` within [from, to): {at, wall, cpu, own (ms), pid}; own = wall less the wait for a core. */
    rounds(program, from = 0n, to = 1n << 62n) {
      const file = `${base}.${program}`;
      if (!fs.existsSync(file)) return [];
      return fs
        .readFileSync(file, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => {
          const [at, wall, cpu, queued, pid] = l.split(' ');
          return {
            at: BigInt(at),
            wall: Number(wall) / 1000,
            cpu: Number(cpu) / 1000,
            own: Math.max(0, Number(wall) - Number(queued || 0)) / 1000,
            pid: Number(pid),
          };
        })
        .filter((r) => r.at >= from && r.at < to);
    },
    /** The longest round of `program` within the stretch: {wall, own, cpu} (0 when none passed 4 ms). */
    longest(program, from, to) {
      return this.rounds(program, from, to).reduce((a, r) => (r.wall > a.wall ? r : a), { wall: 0, own: 0, cpu: 0 });
    },
    /** Waits until neither loop has had a round over 4 ms for `quietMs`. */
    async settle(quietMs = 600, limitMs = 20000) {
      const end = Date.now() + limitMs;
      for (;;) {
        const last = programs
          .flatMap((p) => this.rounds(p).slice(-1))
          .reduce((a, r) => (r.at + BigInt(Math.round(r.wall * 1e6)) > a ? r.at + BigInt(Math.round(r.wall * 1e6)) : a), 0n);
        if (Number(now() - last) / 1e6 > quietMs || Date.now() > end) return;
        await sleep(100);
      }
    },
  };
}

// --- frames of the page ----------------------------------------------------------

// Put into the page: records the time of every animation frame between
// start() and stop(). A frame the engine could not draw in time shows as a
// gap of two frames or more.
const FRAME_RECORDER = `
if (!window.__vexalFrames) {
  let stamps = null;
  let id = 0;
  const tick = () => { stamps.push(performance.now()); id = requestAnimationFrame(tick); };
  window.__vexalFrames = {
    start() { stamps = [performance.now()]; cancelAnimationFrame(id); id = requestAnimationFrame(tick); },
    stop() { cancelAnimationFrame(id); const s = stamps || []; stamps = null; s.push(performance.now()); return s; },
  };
}`;

export async function installFrameRecorder(driver) {
  await driver.executeScript(FRAME_RECORDER);
}

/**
 * Frames of a recording (the page's frame times, ms): the frames the stretch
 * should have drawn at 60 Hz, those it dropped (a gap of n frames drops
 * n - 1), and the longest gap.
 */
export function frameFigures(stamps) {
  let dropped = 0;
  let longest = 0;
  for (let i = 1; i < stamps.length; i++) {
    const gap = stamps[i] - stamps[i - 1];
    longest = Math.max(longest, gap);
    dropped += Math.max(0, Math.round(gap / FRAME_MS) - 1);
  }
  const ms = stamps[stamps.length - 1] - stamps[0];
  const expected = Math.max(1, Math.round(ms / FRAME_MS));
  return { ms, expected, dropped, droppedShare: dropped / expected, longest };
}

// --- memory --------------------------------------------------------------------

/** The processes below `pid` (itself too), with their program names. */
export function processTree(pid) {
  const children = new Map();
  const names = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      names.set(Number(name), stat.slice(stat.indexOf('(') + 1, close));
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      /* gone */
    }
  }
  const out = [];
  const walk = (p) => {
    out.push({ pid: p, name: names.get(p) || '' });
    for (const c of children.get(p) || []) walk(c);
  };
  walk(pid);
  return out;
}

/** Resident memory of a process in MiB (0 when it is gone). */
export function residentMiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

/** The pid of the program's web process (the page's), once it runs. */
export async function webProcessOf(app) {
  return waitUntil(
    () => {
      const pid = app.pid();
      if (!pid) return null;
      const web = processTree(pid).find((p) => p.name.startsWith('WebKitWebProces'));
      return web ? web.pid : null;
    },
    { what: 'the web process' },
  );
}
