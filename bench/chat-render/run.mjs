// A streamed answer in the real window: a 10,000- and a 100,000-character
// answer at 2,000 characters a second, into an empty conversation and into
// one holding 2 MB, through the real backend (a stand-in provider streams the
// text). The page's frames are recorded while it streams: the share of frames
// dropped and the longest gap between two frames. The floor, measured in the
// same window and run: the same text at the same pace appended to a plain
// block (with the chat's autoscroll) — what the engine alone needs to show it.
// The stall probe watches both threads meanwhile: the page's (the web process)
// and the window's (the host, which stores the conversation as it grows).
// Run by bench/chat-render/run.sh.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startChatBench, WAIT_FOR_ANSWER } from '../lib/chat-bench.mjs';
import { answerText, conversation } from '../lib/chat-model.mjs';
import {
  buildTargets,
  FRAME_MS,
  frameFigures,
  HOST,
  installFrameRecorder,
  loadMeter,
  now,
  PAGE,
  spread,
  stallProbe,
} from '../lib/page-bench.mjs';

const runs = Number(process.argv[2] || 3);
const SIZES = (process.argv[3] || '10000,100000').split(',').map(Number);
const PACE = 2000; // characters a second
const HISTORY_BYTES = 2 << 20;

buildTargets('vexal-bench-stall-probe');

// In the page: appends the text to a plain block laid over the message list,
// as many characters as are due every 10 ms, keeping its end in view, while
// the frames are recorded; answers the frame times.
const FLOOR = `const [text, pace, done] = arguments;
  const list = document.querySelector('[data-testid="message-list"]') || document.querySelector('[data-testid="chat-panel"]');
  const r = list.getBoundingClientRect();
  const block = document.createElement('div');
  block.style.cssText = 'position:fixed;z-index:100;overflow-y:auto;background:#121213;color:rgba(255,255,255,.9);' +
    'white-space:pre-wrap;overflow-wrap:anywhere;font-size:13px;line-height:1.625;padding:20px 16px;' +
    'left:' + r.left + 'px;top:' + r.top + 'px;width:' + r.width + 'px;height:' + r.height + 'px';
  const node = document.createTextNode('');
  block.appendChild(node);
  document.body.appendChild(block);
  window.__vexalFrames.start();
  const t0 = performance.now();
  let sent = 0;
  const timer = setInterval(() => {
    const due = Math.min(text.length, Math.floor(((performance.now() - t0) * pace) / 1000));
    if (due > sent) {
      node.appendData(text.slice(sent, due));
      sent = due;
      block.scrollTop = block.scrollHeight;
    }
    if (sent >= text.length) {
      clearInterval(timer);
      requestAnimationFrame(() => {
        const stamps = window.__vexalFrames.stop();
        block.remove();
        done(stamps);
      });
    }
  }, 10);`;

async function floorRun(bench, text) {
  await installFrameRecorder(bench.driver);
  return frameFigures(await bench.driver.executeAsyncScript(FLOOR, text, PACE));
}

/** Sends a prompt whose answer is `text`; the frames from Enter to the answer's end, and the probe's stretch. */
async function chatRun(bench, probe, text) {
  const d = bench.driver;
  bench.model.next(text, PACE);
  await installFrameRecorder(d);
  const box = await bench.type('Explain the tokenizer change.');
  await d.executeScript(`${WAIT_FOR_ANSWER}; window.__vexalFrames.start();`);
  const from = now();
  await box.sendKeys('\uE007'); // Enter
  const stamps = await d.executeAsyncScript(
    'const done = arguments[0]; window.__vexalAnswerDone(() => done(window.__vexalFrames.stop()));',
  );
  const to = now();
  const shown = await d.executeScript(
    `const all = document.querySelectorAll('[data-testid="chat-message"]');
     return all[all.length - 1]?.textContent.length ?? 0;`,
  );
  if (shown < text.length * 0.5) throw new Error(`the answer did not show (${shown} characters)`);
  const hostRounds = probe.rounds(HOST, from, to);
  return {
    ...frameFigures(stamps),
    page: probe.longest(PAGE, from, to).own,
    host: hostRounds.reduce((a, r) => Math.max(a, r.own), 0),
    hostOverFrame: hostRounds.filter((r) => r.own > FRAME_MS).length,
  };
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-bench-chat-render-'));
const probe = stallProbe(path.join(scratch, 'stalls'));
const bench = await startChatBench(scratch, { env: probe.env });
const history = conversation(HISTORY_BYTES);
try {
  const bigId = await bench.storeConversation(history, 'Two megabytes');
  await bench.reload();
  await bench.listed(bigId);
  // Warm-up: one short answer of each kind.
  await floorRun(bench, answerText(2000));
  await chatRun(bench, probe, answerText(2000));

  const results = [];
  for (const size of SIZES) {
    const text = answerText(size);
    const rows = { size, floor: [], empty: [], big: [], load: loadMeter() };
    for (let i = 0; i < runs; i++) {
      await bench.newConversation();
      rows.floor.push(await floorRun(bench, text));
      rows.empty.push(await chatRun(bench, probe, text));
      // The 2 MB conversation as stored, opened anew.
      await bench.newConversation();
      await bench.rewrite(bigId, history);
      await bench.driver
        .findElement({ css: `[data-testid="conversation-row"][data-session-id="${bigId}"]` })
        .click();
      await bench.driver.wait(
        async () => (await bench.driver.findElements({ css: '[data-testid="chat-message"]' })).length > 0,
        120000,
      );
      rows.big.push(await chatRun(bench, probe, text));
      const [f, e, b] = [rows.floor[i], rows.empty[i], rows.big[i]];
      const line = (name, x) =>
        `${name} ${x.dropped}/${x.expected} dropped (${(x.droppedShare * 100).toFixed(1)} %), longest gap ${x.longest.toFixed(0)} ms`;
      console.log(
        `${size} chars, run ${i + 1}: ${line('floor', f)}; ${line('empty conversation', e)}; ${line('2 MB conversation', b)}; ` +
          `window loop's longest round ${e.host.toFixed(1)} / ${b.host.toFixed(1)} ms (${e.hostOverFrame} / ${b.hostOverFrame} over a frame)`,
      );
    }
    rows.load = rows.load.report();
    results.push(rows);
  }

  const pct = (xs) => spread(xs.map((x) => x.droppedShare * 100), 1, ' %');
  console.log(`\nover ${runs} runs, min / median / max (${PACE} characters a second):`);
  for (const { size, floor, empty, big, load } of results) {
    console.log(`  ${size}-character answer (${load}):`);
    console.log(`    floor (plain block):  dropped ${pct(floor)}, longest gap ${spread(floor.map((x) => x.longest), 0, ' ms')}`);
    for (const [name, xs] of [
      ['empty conversation', empty],
      ['2 MB conversation', big],
    ]) {
      console.log(
        `    ${name.padEnd(20)} dropped ${pct(xs)}, longest gap ${spread(xs.map((x) => x.longest), 0, ' ms')}; ` +
          `page thread's longest round ${spread(xs.map((x) => x.page), 1, ' ms')}; ` +
          `window loop's ${spread(xs.map((x) => x.host), 1, ' ms')}, rounds over a frame ${spread(xs.map((x) => x.hostOverFrame), 0)}`,
      );
      console.log(
        `      ratio longest gap / floor's ${spread(xs.map((x, i) => x.longest / floor[i].longest), 2)}×; ` +
          `frames dropped / floor's ${spread(xs.map((x, i) => x.dropped / Math.max(1, floor[i].dropped)), 2)}× ` +
          `(goal, README: dropped ≤ 2× the floor's; longest gap ≤ 2× the floor's)`,
      );
    }
    console.log(
      `    2 MB / empty conversation: dropped ${spread(big.map((x, i) => x.dropped / Math.max(1, empty[i].dropped)), 2)}×, ` +
        `longest gap ${spread(big.map((x, i) => x.longest / empty[i].longest), 2)}×`,
    );
  }
} finally {
  await bench.app.stop();
  await bench.backend.stop();
  await bench.model.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
