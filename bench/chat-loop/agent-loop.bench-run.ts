// The chat panel's agent loop with the page's real chat store, on a stand-in
// of the host's channel that serializes each call as the channel does.
//
// 1. A 1,000-chunk answer streamed into a 2 MB conversation, against the same
//    answer into an empty one: the page's main-thread time (CPU time of the
//    run: the loop, the store, the mirror, the channel's serialization) and
//    the bytes the saves sent to the host (the host keeps what a save does
//    not change, as the real one does);
// 2. the loop's own cost per tool step (tag parsed, tool started, result
//    recorded, saved and sent back), in an empty and in a 2 MB conversation,
//    beside the tool's own run time.
//
// Run: bench/chat-loop/run.sh

import { it } from 'vitest';
import { AgentLoop, MAX_TOOL_STEPS } from '@/lib/agent/agent-loop';
import type { AgentLoopDeps } from '@/lib/agent/deps';
import { createManualTime, toolTag } from '@/test-support/loop-harness';
import { clearChatHistory, readChatHistory, setChatProject, setChatTitle, writeChatHistory } from '@/lib/chat/history';
import { systemClock } from '@/lib/chat/throttle';
import type { ChatMessage } from '@/lib/types';

const CHUNKS = 1000;
const CHUNK = 'lorem ipsum dolor '; // 18 bytes: an 18 kB answer
const CHUNK_INTERVAL_MS = 25; // ~40 chunks per second
const CHUNKS_PER_FRAME = 4; // one frame per 100 ms: frames come less often than chunks in a busy window
const RUNS = 5;

// --- the host's channel -------------------------------------------------------

// What the stand-in host holds per session (what it last stored or read), the
// native writes, the bytes that crossed the channel for them, and the page's
// time spent serializing calls and writing the mirror.
const native = { stored: new Map<string, unknown[]>(), writes: 0, bytes: 0, channelMs: 0, mirrorMs: 0 };

function storeList(sessionId: string, messages: unknown[], keep: unknown) {
  const before = native.stored.get(sessionId);
  if (keep !== undefined && (typeof keep !== 'number' || !before || keep > before.length))
    return { ok: false, error: 'the stored conversation is not the one this save builds on' };
  native.writes += 1;
  native.stored.set(sessionId, keep === undefined ? messages : [...(before ?? []).slice(0, keep as number), ...messages]);
  return { ok: true, value: null };
}

function installChannel() {
  const setItem = Storage.prototype.setItem;
  Storage.prototype.setItem = function timedSetItem(this: Storage, key: string, value: string) {
    const t0 = performance.now();
    try {
      setItem.call(this, key, value);
    } finally {
      native.mirrorMs += performance.now() - t0;
    }
  };
  Object.defineProperty(window, '__VEXAL_IPC__', {
    configurable: true,
    value: {
      label: 'main',
      // As the host's channel: the arguments go as one JSON text, and an
      // answer asked for as bytes comes back as its JSON text's bytes.
      async invoke(cmd: string, args: Record<string, unknown> = {}, options?: { answer?: string }) {
        const t0 = performance.now();
        const text = JSON.stringify(args);
        native.channelMs += performance.now() - t0;
        if (cmd === 'write_chat_history') {
          native.bytes += Buffer.byteLength(text);
          return storeList(String(args.sessionId), args.messages as unknown[], args.keep);
        }
        if (cmd === 'read_chat_history') {
          const list = native.stored.get(String(args.sessionId)) ?? [];
          if (options?.answer !== 'bytes') return { ok: true, value: list };
          return { ok: true, value: new TextEncoder().encode(JSON.stringify(list)).buffer };
        }
        return { ok: true, value: null };
      },
      // Bytes cross as they are; the page made them.
      async invokeBytes(cmd: string, bytes: ArrayBuffer, headers: Record<string, unknown> = {}) {
        if (cmd !== 'write_chat_history') return { ok: false, error: 'not a bytes command' };
        native.bytes += bytes.byteLength;
        const messages = JSON.parse(new TextDecoder().decode(bytes)) as unknown[];
        return storeList(String(headers.sessionId), messages, headers.keep);
      },
      listen: () => 0,
      unlisten: () => undefined,
    },
  });
}

async function microtasks(n = 20) {
  for (let i = 0; i < n; i++) await Promise.resolve();
}

function deps(over: Partial<AgentLoopDeps>): AgentLoopDeps {
  return {
    streamChat: async () => undefined,
    generateChatTitle: async () => 'Title',
    pushSessionContext: async () => undefined,
    fetchAvailableModels: async () => [],
    executeTool: async () => ({}),
    fetchAvailableTools: async () => [],
    toolListRevision: () => '',
    onToolListChanged: () => () => undefined,
    getEnabledSkills: () => [],
    buildSkillsPrompt: () => '',
    readChatHistory,
    writeChatHistory,
    clearChatHistory,
    setChatTitle,
    setChatProject,
    resolveWorkspacePath: (p) => p,
    storage: window.localStorage,
    clock: systemClock,
    requestFrame: (fn) => {
      const t = setTimeout(fn, 0);
      return () => clearTimeout(t);
    },
    ...over,
  };
}

/** About `bytes` of stored conversation: tool calls with 12 kB results. */
function conversation(bytes: number): ChatMessage[] {
  const list: ChatMessage[] = [];
  const result = 'x'.repeat(12_000);
  for (let t = 1; JSON.stringify(list).length < bytes; t++) {
    list.push({ role: 'user', content: `prompt ${t}`, createdAt: t });
    list.push({
      role: 'assistant',
      content: `Reading.\n\n${toolTag('read_file', { path: `src/f${t}.ts` })}`,
      toolCall: { tool: 'read_file', args: { path: `src/f${t}.ts` }, status: 'done' },
      createdAt: t,
    });
    list.push({ role: 'user', content: `[MCP Tool Result: read_file]\n{"content":"${result}"}`, internal: true, createdAt: t });
    list.push({ role: 'assistant', content: 'Done.', createdAt: t });
  }
  return list;
}

function mountOn(loop: AgentLoop, sessionId: string) {
  loop.mount();
  loop.update({
    token: 't',
    sessionId,
    projectName: 'app',
    projectPath: '/p',
    resetKey: 0,
    onFileWritten: () => undefined,
    onHistorySaved: () => undefined,
  });
}

function cpuMs(): number {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
}

function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// --- 1. streaming into a large conversation ----------------------------------------------

async function streamInto(history: ChatMessage[], run: number) {
  const sessionId = `stream-${history.length}-${run}`;
  window.localStorage.clear();
  native.stored.clear();
  native.stored.set(sessionId, history);
  const time = createManualTime();
  let stream: { onContent(t: string): void; onDone(): void } | null = null;
  let finish: (() => void) | null = null;
  const loop = new AgentLoop(
    deps({
      clock: time.clock,
      requestFrame: time.requestFrame,
      streamChat: (o) =>
        new Promise<void>((resolve) => {
          stream = o.callbacks;
          finish = resolve;
        }),
    }),
  );
  mountOn(loop, sessionId);
  await microtasks();
  const writes0 = native.writes;
  const bytes0 = native.bytes;
  const channel0 = native.channelMs;
  const mirror0 = native.mirrorMs;

  const cpu0 = cpuMs();
  loop.setInputText('write a long answer');
  loop.sendMessage();
  await microtasks();
  for (let i = 0; i < CHUNKS; i++) {
    stream?.onContent(CHUNK);
    time.advance(CHUNK_INTERVAL_MS);
    if (i % CHUNKS_PER_FRAME === CHUNKS_PER_FRAME - 1) {
      time.frame();
      await microtasks();
    }
  }
  stream?.onDone();
  (finish as (() => void) | null)?.();
  await microtasks(50);
  const cpu = cpuMs() - cpu0;
  const stored = (native.stored.get(sessionId) ?? []) as ChatMessage[];
  if (stored.at(-1)?.content !== CHUNK.repeat(CHUNKS)) throw new Error('the stored list does not end with the whole answer');
  loop.unmount();
  return {
    cpu,
    writes: native.writes - writes0,
    bytes: native.bytes - bytes0,
    channel: native.channelMs - channel0,
    mirror: native.mirrorMs - mirror0,
  };
}

// --- 2. one tool step ------------------------------------------------------------------------

async function toolSteps(history: ChatMessage[], steps: number, toolMs: number) {
  const sessionId = `tools-${history.length}-${toolMs}`;
  window.localStorage.clear();
  native.stored.clear();
  native.stored.set(sessionId, history);
  let toolTime = 0;
  let toolCalls = 0;
  let settled: (() => void) | null = null;
  const allDone = new Promise<void>((r) => {
    settled = r;
  });
  let loopRef: AgentLoop | null = null;
  const loop = new AgentLoop(
    deps({
      // The model asks for a tool at once, every turn.
      streamChat: async (o) => {
        await Promise.resolve();
        o.callbacks.onContent(toolTag('read_file', { path: 'src/a.ts' }));
        o.callbacks.onDone();
      },
      executeTool: (_tool) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          setTimeout(() => {
            toolTime += performance.now() - t0;
            toolCalls += 1;
            resolve({ path: 'src/a.ts', content: 'export const a = 1;\n' });
            if (toolCalls === steps) settled?.();
            else if (toolCalls % MAX_TOOL_STEPS === 0) setTimeout(() => loopRef?.continueAfterCheckpoint(), 0);
          }, toolMs);
        }),
    }),
  );
  loopRef = loop;
  mountOn(loop, sessionId);
  await new Promise((r) => setTimeout(r, 10));
  const cpu0 = cpuMs();
  const wall0 = performance.now();
  loop.setInputText('loop');
  loop.sendMessage();
  await allDone;
  const wall = performance.now() - wall0;
  const cpu = cpuMs() - cpu0;
  loop.unmount();
  // The wait for the tool is idle time; what is left is the loop's (plus the timers' lateness).
  return { addedWall: (wall - toolTime) / steps, cpu: cpu / steps, tool: toolTime / steps };
}

it('chat agent loop benchmark', async () => {
  installChannel();
  const big = conversation(2_000_000);
  const bigBytes = JSON.stringify(big).length;
  const out: string[] = [];

  // Warm-up, then alternate the two cases.
  await streamInto([], -1);
  await streamInto(big, -1);
  const empty: Array<Awaited<ReturnType<typeof streamInto>>> = [];
  const large: typeof empty = [];
  for (let r = 0; r < RUNS; r++) {
    empty.push(await streamInto([], r));
    large.push(await streamInto(big, r));
  }
  const summary = (runs: typeof empty) => ({
    cpu: median(runs.map((x) => x.cpu)),
    writes: median(runs.map((x) => x.writes)),
    bytes: median(runs.map((x) => x.bytes)),
    channel: median(runs.map((x) => x.channel)),
    mirror: median(runs.map((x) => x.mirror)),
  });
  const e = summary(empty);
  const l = summary(large);
  out.push(`1. ${CHUNKS}-chunk answer (${CHUNK_INTERVAL_MS} ms apart, ${(CHUNKS * CHUNK_INTERVAL_MS) / 1000} s), median of ${RUNS}:`);
  out.push(`   into an empty conversation:  main thread ${e.cpu.toFixed(1)} ms, ${e.writes} native writes, ${(e.bytes / 1e6).toFixed(2)} MB sent`);
  out.push(`   into a ${(bigBytes / 1e6).toFixed(1)} MB conversation:   main thread ${l.cpu.toFixed(1)} ms, ${l.writes} native writes, ${(l.bytes / 1e6).toFixed(2)} MB sent`);
  out.push(`   of which, into 2 MB: the channel's serialization ${l.channel.toFixed(1)} ms, the mirror's storage ${l.mirror.toFixed(1)} ms`);
  out.push(`   ratio 2 MB / empty: main thread ${(l.cpu / e.cpu).toFixed(2)}x, bytes sent ${(l.bytes / e.bytes).toFixed(1)}x (goal 1.5x)`);
  out.push(`   per second of streaming, into 2 MB: ${((l.cpu / (CHUNKS * CHUNK_INTERVAL_MS)) * 100).toFixed(1)}% of the main thread, ${(l.bytes / 1e6 / ((CHUNKS * CHUNK_INTERVAL_MS) / 1000)).toFixed(1)} MB/s sent`);

  // Runs of each take turns, so both meet the same load.
  const steps = 36;
  const spread = (xs: number[]) => {
    const t = [...xs].sort((a, b) => a - b);
    return `${t[0]?.toFixed(2)} / ${median(t).toFixed(2)} / ${t.at(-1)?.toFixed(2)}`;
  };
  const added: Record<'empty' | 'large', number[]> = { empty: [], large: [] };
  const cpu: Record<'empty' | 'large', number[]> = { empty: [], large: [] };
  await toolSteps([], 12, 20);
  await toolSteps([...big], 12, 20);
  for (let r = 0; r < RUNS; r++) {
    for (const [key, history] of [
      ['empty', []],
      ['large', big],
    ] as const) {
      const s = await toolSteps([...history], steps, 20);
      added[key].push(s.addedWall);
      cpu[key].push(s.cpu);
    }
  }
  const diff = added.large.map((x, i) => x - (added.empty[i] ?? 0));
  out.push(`2. one tool step (${steps} steps of a 20 ms tool per run, ${RUNS} runs), time the loop adds, min / median / max:`);
  out.push(`   in an empty conversation:  ${spread(added.empty)} ms (CPU ${spread(cpu.empty)} ms)`);
  out.push(`   in a ${(bigBytes / 1e6).toFixed(1)} MB conversation:   ${spread(added.large)} ms (CPU ${spread(cpu.large)} ms)`);
  out.push(`   2 MB against empty, added per step: ${spread(diff)} ms (goal at most 10 ms)`);
  console.log(`\n${out.join('\n')}\n`);
});
