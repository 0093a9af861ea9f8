// Opening stored conversations in the real window, from the click on the
// sidebar's row to the frame after the conversation's last message shows:
// - switching between two conversations of 2 MB, against the raw read of the
//   file and the page's JSON.parse of its text (same round);
// - the first conversation opened after the page starts (222 KB), against
//   the next opening of another of the same size;
// - conversations of 0.1, 1 and 10 MB, against the raw read and JSON.parse,
//   with the native read through the channel (`read_chat_history`, the host's
//   store and the channel) measured apart, so the page's own share shows; and
//   against the engine's floor: the raw read plus a bare WebKitGTK window
//   fetching the same bytes from a scheme, decoding and parsing them
//   (vexal-bench-bare-transfer). WebKitGTK hands a scheme's bytes to a page
//   in 8 KiB pieces, so that floor alone is several times the raw read and
//   the parse: the goal is set against it. An opening also has a fixed cost
//   no file size holds, the render, layout and paint of a view of messages:
//   the same opening of a conversation of one question and a short answer is
//   measured in each round too, and each size is also given against that
//   plus the engine's floor. The engine's own cost of that change of view is
//   measured in the same round: the panel as it shows the conversation just
//   opened, copied and put in place of the empty view (the same rendered
//   elements, no script of the page); each size is given against the engine's
//   floor plus that too.
// Run by bench/chat-open/run.sh.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startChatBench } from '../lib/chat-bench.mjs';
import { conversation } from '../lib/chat-model.mjs';
import {
  buildDir,
  buildTargets,
  loadMeter,
  now,
  PAGE,
  ratioSpread,
  residentMiB,
  spread,
  stallProbe,
  webProcessOf,
} from '../lib/page-bench.mjs';

const rounds = Number(process.argv[2] || 5);
const MB = 1 << 20;
buildTargets('vexal-bench-stall-probe', 'vexal-bench-bare-transfer');
const bareTransfer = path.join(buildDir, 'bench', 'vexal-bench-bare-transfer');

// In the page: clicks the conversation's row and answers the milliseconds
// until the frame after the one whose message list ends with the marker.
const OPEN = `const [id, marker, done] = arguments;
  const row = document.querySelector('[data-testid="conversation-row"][data-session-id="' + id + '"]');
  const t0 = performance.now();
  // What a pointer's click brings before the click itself (the page sees an input, as from a user).
  for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup'])
    row.dispatchEvent(new (type.startsWith('pointer') ? PointerEvent : MouseEvent)(type, { bubbles: true, cancelable: true, composed: true, button: 0 }));
  row.click();
  const check = () => {
    const all = document.querySelectorAll('[data-testid="chat-message"]');
    const last = all[all.length - 1];
    if (last && last.textContent.includes(marker)) requestAnimationFrame(() => done(performance.now() - t0));
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);`;

// In the page: the engine's own cost of the view's change, measured as OPEN
// measures an opening. Takes a copy of the chat panel as it shows the
// conversation just opened (KEEP_VIEW); once the empty view shows, puts that
// copy in the panel's place at its end (SWAP_IN: the same rendered elements,
// no script of the page) and answers the milliseconds until the frame after
// the one that drew it; PUT_BACK shows the page's own panel again.
const KEEP_VIEW = `window.__benchView = document.querySelector('[data-testid="chat-panel"]').cloneNode(true);`;
const SWAP_IN = `const done = arguments[0];
  const panel = document.querySelector('[data-testid="chat-panel"]');
  const t0 = performance.now();
  const copy = window.__benchView;
  copy.id = 'bench-view';
  panel.style.display = 'none';
  panel.after(copy);
  const list = copy.querySelector('[data-testid="message-list"]');
  list.scrollTop = list.scrollHeight;
  requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));`;
const PUT_BACK = `document.getElementById('bench-view')?.remove();
  document.querySelector('[data-testid="chat-panel"]').style.display = '';
  window.__benchView = undefined;`;

// In the page: the milliseconds of JSON.parse of the text, and of the native read through the channel.
const PARSE = `const [text, done] = arguments;
  const t0 = performance.now();
  const list = JSON.parse(text);
  done({ ms: performance.now() - t0, n: list.length });`;
const CHANNEL_READ = `const [id, done] = arguments;
  const t0 = performance.now();
  window.__VEXAL_IPC__.invoke('read_chat_history', { sessionId: id }).then((v) => done({ ms: performance.now() - t0, n: v.value.length }));`;

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-bench-chat-open-'));
const probe = stallProbe(path.join(scratch, 'stalls'));
const bench = await startChatBench(scratch, { env: probe.env });
const d = bench.driver;
// An opening that has not shown in two minutes is reported as such.
await d.manage().setTimeouts({ script: 120000 });
const stored = new Map(); // id -> {marker, file}

async function store(bytes, name) {
  const marker = `End of ${name}.`;
  // Each its own texts: an opening must draw its conversation, not find the one before already drawn.
  const id = await bench.storeConversation(conversation(bytes, { marker, salt: stored.size + 1 }), name);
  stored.set(id, { marker, file: path.join(bench.app.dirs.XDG_DATA_HOME, 'vexal-ide', 'chat-history', `${id}.json`) });
  return id;
}

/** Opens the conversation: {ms (click to painted), page (its longest page-thread round)}. */
async function open(id) {
  await probe.settle(300);
  const from = now();
  const ms = await d.executeAsyncScript(OPEN, id, stored.get(id).marker).catch(() => Number.POSITIVE_INFINITY);
  const memory = residentMiB(await webProcessOf(bench.app));
  return { ms, page: probe.longest(PAGE, from, now()).own, memory };
}

/** The raw read of the stored file (here) and the page's JSON.parse of its text. */
async function reference(id) {
  const t = process.hrtime.bigint();
  const text = fs.readFileSync(stored.get(id).file, 'utf8');
  const read = Number(process.hrtime.bigint() - t) / 1e6;
  const parse = (await d.executeAsyncScript(PARSE, text)).ms;
  return { read, parse, ms: read + parse };
}

/** The engine's change of view to the conversation just opened (its rendered copy swapped in at the empty view). */
async function viewFloor() {
  await d.executeScript(KEEP_VIEW);
  await bench.newConversation();
  await probe.settle(300);
  const ms = await d.executeAsyncScript(SWAP_IN);
  await d.executeScript(PUT_BACK);
  return ms;
}

/** The engine's floor of a load: the raw read plus a bare window's fetch, decode and parse of the file. */
function engineFloor(id, read) {
  const bare = Number(execFileSync(bareTransfer, [stored.get(id).file, '3'], { encoding: 'utf8' }).trim());
  if (!Number.isFinite(bare)) throw new Error(`the bare window did not load ${stored.get(id).file}`);
  return read + bare;
}

try {
  const a = await store(2 * MB, 'A, 2 MB');
  const b = await store(2 * MB, 'B, 2 MB');
  const first = [await store(222 * 1024, 'C, 222 KB'), await store(222 * 1024, 'D, 222 KB')];
  // One question and a short answer: the fixed cost of showing a conversation.
  const one = await store(400, 'one message');
  const sized = [];
  for (const bytes of [0.1 * MB, MB, 10 * MB]) sized.push({ bytes, id: await store(bytes, `${bytes / MB} MB`) });
  await bench.reload();
  for (const id of stored.keys()) await bench.listed(id);
  console.log(`stored: ${[...stored.values()].map((s) => `${path.basename(s.file)} ${(fs.statSync(s.file).size / MB).toFixed(2)} MB`).join(', ')}`);

  // Switching between two 2 MB conversations.
  let load = loadMeter();
  const sw = { ms: [], ref: [], page: [] };
  await open(a);
  for (let r = 0; r <= rounds; r++) {
    const to = r % 2 === 0 ? b : a;
    const got = await open(to);
    const ref = await reference(to);
    if (r === 0) continue;
    sw.ms.push(got.ms);
    sw.ref.push(ref.ms);
    sw.page.push(got.page);
    console.log(`switch ${r}: click to painted ${got.ms.toFixed(0)} ms (page thread's longest round ${got.page.toFixed(0)} ms); raw read ${ref.read.toFixed(1)} + JSON.parse ${ref.parse.toFixed(1)} ms`);
  }
  sw.load = load.report();

  // The first opening after start against the next.
  load = loadMeter();
  const fo = { first: [], next: [] };
  for (let r = 0; r < rounds; r++) {
    await bench.newConversation();
    await bench.reload();
    const x = await open(first[r % 2]);
    const y = await open(first[(r + 1) % 2]);
    fo.first.push(x.ms);
    fo.next.push(y.ms);
    console.log(`after start ${r + 1}: first opening ${x.ms.toFixed(0)} ms, the next ${y.ms.toFixed(0)} ms`);
  }
  fo.load = load.report();

  // Loads by size.
  for (const s of sized) {
    load = loadMeter();
    s.ms = [];
    s.ref = [];
    s.channel = [];
    s.page = [];
    s.memory = [];
    s.floor = [];
    s.one = [];
    s.view = [];
    for (let r = 0; r <= rounds; r++) {
      // Two others opened first: the page keeps the lists of its last two
      // conversations, and this row is a load, not a switch back.
      for (const other of first) await open(other);
      await bench.newConversation();
      const small = await open(one);
      for (const other of first) await open(other);
      await bench.newConversation();
      const got = await open(s.id);
      const view = await viewFloor();
      const ref = await reference(s.id);
      const channel = (await d.executeAsyncScript(CHANNEL_READ, s.id)).ms;
      const floor = engineFloor(s.id, ref.read);
      if (r === 0) continue;
      s.one.push(small.ms);
      s.view.push(view);
      s.floor.push(floor);
      s.ms.push(got.ms);
      s.ref.push(ref.ms);
      s.channel.push(channel);
      s.page.push(got.page);
      s.memory.push(got.memory);
      console.log(
        `${s.bytes / MB} MB, round ${r}: click to painted ${got.ms.toFixed(0)} ms; native read through the channel ${channel.toFixed(1)} ms; ` +
          `raw read ${ref.read.toFixed(1)} + JSON.parse ${ref.parse.toFixed(1)} ms; engine floor ${floor.toFixed(1)} ms; one message opened ${small.ms.toFixed(0)} ms; the engine's change of view to it ${view.toFixed(0)} ms; web process ${got.memory.toFixed(0)} MiB`,
      );
    }
    s.load = load.report();
  }

  console.log(`\nover ${rounds} rounds, min / median / max:`);
  console.log(
    `  switch between two 2 MB conversations: ${spread(sw.ms, 0, ' ms')} (goal ≤ 100 ms); raw read + JSON.parse ${spread(sw.ref, 1, ' ms')}; ` +
      `ratio ${ratioSpread(sw.ms, sw.ref)}; page thread's longest round ${spread(sw.page, 0, ' ms')} (${sw.load})`,
  );
  console.log(
    `  first conversation opened after start (222 KB): ${spread(fo.first, 0, ' ms')}; the next opening ${spread(fo.next, 0, ' ms')}; ` +
      `ratio ${ratioSpread(fo.first, fo.next)} (goal ≤ 2×) (${fo.load})`,
  );
  for (const s of sized) {
    const share = s.ms.map((m, i) => Math.max(0, m - s.channel[i]));
    const withView = s.floor.map((f, i) => f + s.one[i]);
    const engine = s.floor.map((f, i) => f + s.view[i]);
    console.log(
      `  load ${s.bytes / MB} MB: click to painted ${spread(s.ms, 0, ' ms')}; of it the native read through the channel ${spread(s.channel, 1, ' ms')}; ` +
        `raw read + JSON.parse ${spread(s.ref, 1, ' ms')}; ratio ${ratioSpread(s.ms, s.ref)}, the page's share (less the channel read) ${ratioSpread(share, s.ref)}; ` +
        `engine floor (raw read + a bare window's fetch, decode and parse) ${spread(s.floor, 1, ' ms')}, ratio ${ratioSpread(s.ms, s.floor)} (goal ≤ 3×); ` +
        `the engine's change of view (the same rendered panel swapped in at the empty view) ${spread(s.view, 0, ' ms')}, ` +
        `ratio against the engine floor plus it ${ratioSpread(s.ms, engine)} (goal ≤ 1.5×); ` +
        `one message opened ${spread(s.one, 0, ' ms')}, ratio against it plus the engine floor ${ratioSpread(s.ms, withView)} (for reading only: it holds the page's own change of view); ` +
        `page thread's longest round ${spread(s.page, 0, ' ms')}; web process after it ${spread(s.memory, 0, ' MiB')} (${s.load})`,
    );
  }
} finally {
  await bench.app.stop();
  await bench.backend.stop();
  await bench.model.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
}
