// Benchmark of the conversation store through the page, in the running
// program: `writeChatHistory` and `readChatHistory` of the page's chat store
// (page, command channel, host, disk) at 0.1, 1 and 10 MB, against the least
// any store can do with the same bytes, measured in the same round:
//   save: a new file, write, fsync, rename (vexal-bench-store-floor);
//   load: the same raw read, plus the page's own JSON.parse of the text; and
//   beside it the engine's floor: the same raw read, plus a bare WebKitGTK
//   window fetching the bytes from a scheme that answers them from memory,
//   decoding and parsing them (vexal-bench-bare-transfer). WebKitGTK carries
//   bytes from the native side to a page in 8 KiB pieces, each a turn of the
//   main loop, so the transfer alone costs more than the parse.
// Beside them, the CPU time the window's thread (the GTK main loop) and the
// page's thread spend per save, less what they spend in an idle wait as long.
// Run by bench/stores/run.sh, which gives it a display.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { buildDir, repoRoot, startApp } from '../../tests/e2e/lib/app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const rounds = Number(process.argv[2] || 7);
const uiDir = path.join(repoRoot, 'ui');
const SIZES = [
  { mb: 0.1, ops: 20 },
  { mb: 1, ops: 10 },
  { mb: 10, ops: 4 },
].filter(({ mb }) => !process.env.VEXAL_BENCH_MB || process.env.VEXAL_BENCH_MB.split(',').includes(String(mb)));

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const spread = (xs, digits = 2) => {
  const s = sorted(xs);
  return `${s[0].toFixed(digits)} / ${s[Math.floor(s.length / 2)].toFixed(digits)} / ${s.at(-1).toFixed(digits)}`;
};
const sum = (xs) => xs.reduce((a, b) => a + b, 0);
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** The page entry bundled as one script, with the page's own module paths. */
async function bundle() {
  const requireUi = createRequire(path.join(uiDir, 'package.json'));
  const vite = await import(pathToFileURL(requireUi.resolve('vite')).href);
  const out = await vite.build({
    configFile: false,
    root: uiDir,
    logLevel: 'warn',
    resolve: { alias: { '@': `${uiDir}/` } },
    build: {
      write: false,
      minify: false,
      lib: { entry: path.join(here, 'page-entry.ts'), formats: ['iife'], name: 'vexalStoreBenchEntry' },
    },
  });
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  return outputs.find((o) => o.type === 'chunk').code;
}

/** CPU time of one thread in ms (the scheduler's count, in ns). */
function threadCpuMs(pid, tid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
  } catch {
    return Number.NaN;
  }
}

/** The web process the program started (its page's thread is its main thread). */
function webProcessOf(pid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && comm.startsWith('WebKitWebProces')) return Number(entry);
    } catch {
      /* gone */
    }
  }
  return null;
}

for (const target of ['vexal-bench-store-floor', 'vexal-bench-bare-transfer'])
  execFileSync('cmake', ['--build', buildDir, '--target', target], { stdio: 'ignore' });
const floorExe = path.join(buildDir, 'bench', 'vexal-bench-store-floor');
const bareExe = path.join(buildDir, 'bench', 'vexal-bench-bare-transfer');
const script = await bundle();

const app = await startApp();
const loads = [loadAverage()];
try {
  const d = app.driver;
  for (let i = 0; i < 200 && !(await d.executeScript('return document.readyState === "complete"')); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await d.executeScript(script);
  const pid = app.pid();
  const web = webProcessOf(pid);
  assert.ok(pid && web, 'the program and its web process');
  const mainCpu = () => threadCpuMs(pid, pid);
  const pageCpu = () => threadCpuMs(web, web);
  const folder = path.join(app.dirs.XDG_DATA_HOME, 'vexal-ide', 'chat-history');

  console.log(`program ${pid}, web process ${web}`);
  console.log(`rounds ${rounds}; each figure min / median / max over the rounds; load average at start ${loads[0]}`);
  for (const { mb, ops } of SIZES) {
    const id = `bench-${String(mb).replace('.', '_')}`;
    // A conversation of about `mb` MB as the chat holds it: prompts and
    // answers with code and a few characters outside Latin-1.
    const info = await d.executeScript(
      `const [bytes, id] = arguments;
       const list = [];
       let size = 1;
       for (let i = 0; size < bytes; i++) {
         let content = 'Line ' + i + ' \u2014 ';
         while (content.length < 2000) content += 'for (let k = 0; k < n; k++) { total += "caf\u00e9\\t" + k; }\\n';
         const m = { role: i % 2 ? 'assistant' : 'user', content, createdAt: 1700000000000 + i };
         size += new TextEncoder().encode(JSON.stringify(m)).length + 1;
         list.push(m);
       }
       window.__benchList = list;
       window.__benchId = id;
       return { messages: list.length, bytes: size };`,
      Math.round(mb * 1e6),
      id,
    );
    const file = path.join(folder, `${id}.json`);
    const r = {
      save: [],
      load: [],
      loadEngine: [],
      main: [],
      page: [],
      mainPerMb: [],
      pageSave: [],
      floorSave: [],
      floorLoad: [],
      engineLoad: [],
      pageLoad: [],
      mainLoad: [],
    };
    for (let round = 0; round <= rounds; round++) {
      // Saves: each list has a new last message, as while an answer streams.
      const m0 = mainCpu();
      const p0 = pageCpu();
      const saves = await d.executeAsyncScript(
        `const [ops, done] = arguments;
         const { writeChatHistory } = window.__vexalStoreBench;
         (async () => {
           const t = performance.now();
           for (let i = 0; i < ops; i++) {
             const list = window.__benchList;
             const last = list[list.length - 1];
             window.__benchList = [...list.slice(0, -1), { ...last, content: last.content.slice(0, 2000) + i }];
             await writeChatHistory(window.__benchId, window.__benchList);
           }
           return performance.now() - t;
         })().then(done, (e) => done({ error: String(e) }));`,
        ops,
      );
      assert.equal(typeof saves, 'number', saves?.error);
      const mainSaves = mainCpu() - m0;
      const pageSaves = pageCpu() - p0;
      // What the two threads spend anyway in as long a wait.
      const m1 = mainCpu();
      const p1 = pageCpu();
      await d.executeAsyncScript('const [ms, done] = arguments; setTimeout(done, ms);', saves);
      const mainIdle = mainCpu() - m1;
      const pageIdle = pageCpu() - p1;
      assert.ok(Math.abs(fs.statSync(file).size - info.bytes) < 64, 'the stored file holds the list');

      const floor = JSON.parse(execFileSync(floorExe, [file, String(ops)], { encoding: 'utf8' }));
      const bare = Number(execFileSync(bareExe, [file, String(ops)], { encoding: 'utf8' }).trim());
      assert.ok(Number.isFinite(bare), 'the bare window loaded the file');

      // Loads, and the page's own parse of the same text.
      const m2 = mainCpu();
      const load = await d.executeAsyncScript(
        `const [ops, done] = arguments;
         const { readChatHistory, messagesJson } = window.__vexalStoreBench;
         (async () => {
           let t = performance.now();
           let n = 0;
           let loaded = [];
           for (let i = 0; i < ops; i++) n += (loaded = await readChatHistory(window.__benchId)).length;
           const load = performance.now() - t;
           const text = messagesJson(window.__benchList);
           // The chat goes on with the list it loaded, as it does after a switch.
           window.__benchList = loaded;
           t = performance.now();
           for (let i = 0; i < ops; i++) n -= JSON.parse(text).length;
           return { load, parse: performance.now() - t, n };
         })().then(done, (e) => done({ error: String(e) }));`,
        ops,
      );
      assert.ok(!load.error, load.error);
      const mainLoads = mainCpu() - m2;
      assert.equal(load.n, 0, 'the loads gave the list back');
      if (round === 0) continue; // warms up
      const saveMs = saves / ops;
      const floorSave = sum(floor.save) / ops;
      const loadMs = load.load / ops;
      const floorLoad = sum(floor.read) / ops + load.parse / ops;
      r.save.push(saveMs / floorSave);
      r.load.push(loadMs / floorLoad);
      const engineLoad = sum(floor.read) / ops + bare;
      r.loadEngine.push(loadMs / engineLoad);
      r.engineLoad.push(engineLoad);
      r.pageLoad.push(loadMs);
      r.pageSave.push(saveMs);
      r.floorSave.push(floorSave);
      r.floorLoad.push(floorLoad);
      r.main.push(Math.max(0, mainSaves - mainIdle) / ops);
      r.mainPerMb.push(Math.max(0, mainSaves - mainIdle) / ops / (info.bytes / 1e6));
      r.page.push(Math.max(0, pageSaves - pageIdle) / ops);
      // (the loads' own idle share is left in: an upper bound)
      r.mainLoad.push(mainLoads / ops);
    }
    loads.push(loadAverage());
    console.log(`${mb} MB (${info.messages} messages, ${(info.bytes / 1e6).toFixed(2)} MB stored), ${ops} per round:`);
    console.log(`  save through the page      ${spread(r.pageSave)} ms   floor (tmp + write + fsync + rename) ${spread(r.floorSave)} ms`);
    console.log(`  ratio save / floor         ${spread(r.save)}   (goal 1.5)`);
    console.log(`  window thread per save     ${spread(r.main)} ms, ${spread(r.mainPerMb)} ms per MB   (goal 0)`);
    console.log(`  page thread per save       ${spread(r.page)} ms`);
    console.log(`  load through the page      ${spread(r.pageLoad)} ms   raw read + the page's JSON.parse ${spread(r.floorLoad)} ms`);
    console.log(`  ratio load / (raw read + the page's JSON.parse)  ${spread(r.load)}   (goal 3)`);
    console.log(`  engine floor: raw read + bare WebKitGTK fetch, decode, parse  ${spread(r.engineLoad)} ms`);
    console.log(`  ratio load / engine floor  ${spread(r.loadEngine)}`);
    console.log(`  window thread per load     ${spread(r.mainLoad)} ms`);
    console.log(`  load average ${loads.at(-1)}`);
  }
} finally {
  await app.stop();
}
