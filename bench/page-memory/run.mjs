// The page's memory in the real window: the resident size of the web process
// (where the page, React and the editor live).
// - A 200-message conversation opened: the growth of the process, against its
//   size just before (the tree of an empty conversation), over several rounds.
// - A long stretch of chat: turns of ~1,200-character answers at 2,000
//   characters a second through the real backend, 20 to a conversation; the
//   process is sampled every second; its peak and its last size against its
//   size after warm-up (the first 5 conversations).
// Run by bench/page-memory/run.sh.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startChatBench } from '../lib/chat-bench.mjs';
import { answerText, conversation } from '../lib/chat-model.mjs';
import { loadMeter, residentMiB, sleep, spread, webProcessOf } from '../lib/page-bench.mjs';

const rounds = Number(process.argv[2] || 3);
const turns = Number(process.argv[3] || 1500);
const conversations = Number(process.argv[4] || 75);
const WARM_UP = Math.min(5, Math.max(1, conversations - 1)); // conversations
const SETTLE_MS = 4000;

// In the page: sends `n` prompts one after the other, each once the previous answer has ended.
const TURNS = `const [n, done] = arguments;
  const box = () => document.querySelector('textarea[aria-label="Message"]');
  const send = () => document.querySelector('button[aria-label="Send"]');
  const streaming = () => !!document.querySelector('button[aria-label="Stop generating"]');
  const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
  let turn = 0;
  const next = () => {
    if (turn === n) return done(true);
    const ta = box();
    if (!ta || ta.disabled || streaming()) return setTimeout(next, 50);
    if (ta.value === '') {
      setValue.call(ta, 'Turn ' + (turn + 1) + ': what does the tokenizer do with quotes?');
      ta.dispatchEvent(new Event('input', { bubbles: true }));
    }
    // Sent once the composer takes it (the conversation's history is loaded).
    if (!send() || send().disabled) return setTimeout(next, 50);
    box().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const asked = performance.now();
    let seen = false;
    const wait = () => {
      seen = seen || streaming();
      if (seen && !streaming()) { turn++; setTimeout(next, 100); }
      else if (!seen && performance.now() - asked > 3000 && box().value !== '') next();
      else setTimeout(wait, 50);
    };
    wait();
  };
  next();`;

const OPEN = `const [id, marker, done] = arguments;
  document.querySelector('[data-testid="conversation-row"][data-session-id="' + id + '"]').click();
  const check = () => {
    const all = document.querySelectorAll('[data-testid="chat-message"]');
    const last = all[all.length - 1];
    if (last && last.textContent.includes(marker)) requestAnimationFrame(() => done(true));
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);`;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-bench-page-memory-'));
const bench = await startChatBench(scratch);
const d = bench.driver;
try {
  // A 200-message conversation: 100 prompts and 100 answers of ~5,000 characters.
  const marker = 'End of the 200 messages.';
  const messages = conversation(1 << 30, { answerChars: 5000 }).slice(0, 200);
  messages[199].content += `\n\n${marker}`;
  const id = await bench.storeConversation(messages, '200 messages');
  let load = loadMeter();
  const opened = { before: [], after: [] };
  for (let r = 0; r < rounds; r++) {
    await bench.newConversation();
    await bench.reload();
    await bench.listed(id);
    await sleep(SETTLE_MS);
    const web = await webProcessOf(bench.app);
    const before = residentMiB(web);
    await d.executeAsyncScript(OPEN, id, marker);
    await sleep(SETTLE_MS);
    const after = residentMiB(web);
    opened.before.push(before);
    opened.after.push(after);
    console.log(`200 messages, round ${r + 1}: web process ${before.toFixed(0)} → ${after.toFixed(0)} MiB (+${(after - before).toFixed(0)})`);
  }
  opened.load = load.report();

  // The long stretch of chat.
  load = loadMeter();
  bench.model.next(answerText(1200), 2000);
  await bench.reload();
  const web = await webProcessOf(bench.app);
  const samples = [];
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      samples.push({ at: Date.now(), mib: residentMiB(web) });
      await sleep(1000);
    }
  })();
  const t0 = Date.now();
  let warm = null;
  const perConversation = Math.max(1, Math.round(turns / conversations));
  for (let c = 0; c < conversations; c++) {
    await bench.newConversation();
    await d.executeAsyncScript(TURNS, perConversation);
    if (c + 1 === WARM_UP) warm = { at: Date.now(), mib: residentMiB(web) };
    if ((c + 1) % 5 === 0) {
      console.log(`${c + 1} conversations, ${(c + 1) * perConversation} turns, ${((Date.now() - t0) / 60000).toFixed(1)} min: web process ${residentMiB(web).toFixed(0)} MiB`);
    }
  }
  sampling = false;
  await sampler;
  const after = samples.filter((s) => warm && s.at >= warm.at).map((s) => s.mib);
  const peak = Math.max(...after);
  const last = samples[samples.length - 1].mib;
  console.log(`\nover ${rounds} rounds, min / median / max:`);
  console.log(
    `  a 200-message conversation opened: web process +${spread(
      opened.after.map((a, i) => a - opened.before[i]),
      0,
      ' MiB',
    )} (goal ≤ +60 MiB) from ${spread(opened.before, 0, ' MiB')}; ratio after / before ${spread(
      opened.after.map((a, i) => a / opened.before[i]),
      2,
    )}× (${opened.load})`,
  );
  console.log(
    `  ${conversations * perConversation} turns in ${conversations} conversations (${((Date.now() - t0) / 60000).toFixed(1)} min): ` +
      `web process after warm-up (${WARM_UP} conversations) ${warm.mib.toFixed(0)} MiB, peak ${peak.toFixed(0)} MiB, last ${last.toFixed(0)} MiB; ` +
      `ratio peak / after warm-up ${(peak / warm.mib).toFixed(2)}× (goal ≤ 1.5×), last / after warm-up ${(last / warm.mib).toFixed(2)}× (${load.report()})`,
  );
} finally {
  if (process.env.PAGE_MEMORY_STDERR) fs.writeFileSync(process.env.PAGE_MEMORY_STDERR, bench.app.stderr());
  await bench.app.stop();
  await bench.backend.stop();
  await bench.model.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
