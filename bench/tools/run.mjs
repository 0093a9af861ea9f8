// Benchmark of one built-in tool call from the page: `executeTool("read_file")`
// in the running program (tool executor + command channel + native command)
// against the native command's body alone, called in-process. The bare
// channel call (`invoke("read_workspace_file")`, no executor) is measured
// beside it, so the executor's own share shows too. Run by bench/tools/run.sh,
// which gives it a display.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { buildDir, repoRoot, startApp } from '../../tests/e2e/lib/app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const calls = Number(process.argv[2] || 300);
const rounds = Number(process.argv[3] || 9);
const uiDir = path.join(repoRoot, 'ui');
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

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
      lib: { entry: path.join(here, 'page-entry.ts'), formats: ['iife'], name: 'vexalToolBenchEntry' },
    },
  });
  const outputs = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  return outputs.find((o) => o.type === 'chunk').code;
}

execFileSync('cmake', ['--build', buildDir, '--target', 'vexal-bench-read-native'], { stdio: 'ignore' });
const script = await bundle();

const project = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-bench-tools-'));
const file = path.join(project, 'notes.md');
fs.writeFileSync(file, `${'A line of a small project file, as the model reads them.\n'.repeat(70)}`);

const nativeUs = Number(
  execFileSync(path.join(buildDir, 'bench', 'vexal-bench-read-native'), [file, String(calls), String(rounds)], {
    encoding: 'utf8',
  }).trim(),
);

const app = await startApp();
try {
  const d = app.driver;
  for (let i = 0; i < 200 && !(await d.executeScript('return document.readyState === "complete"')); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await d.executeScript(script);
  const page = await d.executeAsyncScript(
    `const [root, file, calls, rounds, done] = arguments;
     const { executeTool, invoke } = window.__vexalToolBench;
     (async () => {
       const tool = [], bare = [];
       const expected = (await invoke('read_workspace_file', { path: file })).content;
       const viaTool = await executeTool('read_file', { path: 'notes.md' }, root);
       if (viaTool.content !== expected) throw new Error('the tool read another text');
       // Short blocks of tool calls and bare calls take turns, so both meet the
       // same load on a shared machine; a block spans many ticks of the page's
       // coarse clock.
       const block = 25, blocks = Math.max(1, Math.round(calls / block)), n = blocks * block;
       for (let r = 0; r <= rounds; r++) {
         let toolMs = 0, bareMs = 0;
         for (let b = 0; b < blocks; b++) {
           let t = performance.now();
           for (let i = 0; i < block; i++) await executeTool('read_file', { path: 'notes.md' }, root);
           toolMs += performance.now() - t;
           t = performance.now();
           for (let i = 0; i < block; i++) await invoke('read_workspace_file', { path: file });
           bareMs += performance.now() - t;
         }
         if (r > 0) { tool.push((toolMs * 1000) / n); bare.push((bareMs * 1000) / n); }  // round 0 warms up
       }
       return { tool, bare };
     })().then(done, (e) => done({ error: String(e) }));`,
    project,
    file,
    calls,
    rounds,
  );
  assert.ok(!page.error, page.error);
  const toolUs = median(page.tool);
  const bareUs = median(page.bare);
  console.log(`calls per round ${calls}, rounds ${rounds}; medians per call:`);
  console.log(`  read_file from the page (executor + channel + native command): ${toolUs.toFixed(1)} µs`);
  console.log(`  read_workspace_file from the page (channel + native command):  ${bareUs.toFixed(1)} µs`);
  console.log(`  read_workspace_file body alone (native, in-process):             ${nativeUs.toFixed(1)} µs`);
  console.log(`tool call ratio (page tool call / native command alone): ${(toolUs / nativeUs).toFixed(2)}`);
  console.log(`executor ratio (page tool call / bare channel call): ${(toolUs / bareUs).toFixed(2)}`);
} finally {
  await app.stop();
  fs.rmSync(project, { recursive: true, force: true });
}
