// Test fixture of the agent loop: scripted answer streams, tools whose
// promises the test settles, an in-memory chat store with optional slow
// loads, a manual clock and manual frames.

import { vi } from 'vitest';
import { AgentLoop, type AgentLoopProps } from '@/lib/agent/agent-loop';
import type { AgentLoopDeps } from '@/lib/agent/deps';
import type { StreamChatOptions } from '@/lib/chat/stream';
import type { ChatMessage, Skill } from '@/lib/types';
import { type Deferred, deferred } from './deferred';

export type ScriptedStream = {
  options: StreamChatOptions;
  content(...chunks: string[]): void;
  done(): void;
  error(message: string): void;
  /** The server closes the stream. */
  end(): void;
  /** The request or a read fails (also what an abort does). */
  fail(err?: unknown): void;
  aborted(): boolean;
};

export type PendingTool = {
  tool: string;
  args: unknown;
  projectPath: string;
  resolve(result: unknown): void;
  reject(err: unknown): void;
};

/** Lets every settled promise run its callbacks. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await new Promise<void>((r) => setTimeout(r, 0));
}

/** A clock whose time moves only when told, with its timers, and frames that run when told. */
export function createManualTime(start = 0) {
  let now = start;
  const timers: Array<{ at: number; fn: () => void }> = [];
  const frames: Array<() => void> = [];
  return {
    clock: {
      now: () => now,
      setTimeout: (fn: () => void, ms: number) => {
        const t = { at: now + ms, fn };
        timers.push(t);
        return t;
      },
      clearTimeout: (handle: unknown) => {
        const i = timers.indexOf(handle as (typeof timers)[number]);
        if (i >= 0) timers.splice(i, 1);
      },
    },
    requestFrame: (fn: () => void) => {
      frames.push(fn);
      return () => {
        const i = frames.indexOf(fn);
        if (i >= 0) frames.splice(i, 1);
      };
    },
    /** Runs the frames waiting now. */
    frame() {
      for (const f of frames.splice(0)) f();
    },
    /** Moves the clock on, running the timers that come due. */
    advance(ms: number) {
      now += ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        const t = timers[0];
        if (!t || t.at > now) break;
        timers.shift();
        t.fn();
      }
    },
  };
}

export function toolTag(tool: string, args: unknown = {}): string {
  return `<mcp_call tool="${tool}">${JSON.stringify(args)}</mcp_call>`;
}

export function createHarness(options: { slowLoads?: boolean; models?: string[]; storedModel?: string } = {}) {
  const streams: ScriptedStream[] = [];
  const tools: PendingTool[] = [];
  const stored = new Map<string, ChatMessage[]>();
  const writes: Array<{ sessionId: string; messages: ChatMessage[]; streaming: boolean }> = [];
  const loads = new Map<string, Deferred<ChatMessage[]>[]>();
  const time = createManualTime(1_000);
  const storage = new Map<string, string>(options.storedModel ? [['vexal_ide_model', options.storedModel]] : []);
  let skills: Skill[] = [];
  let toolsRevision = 'tools-1';
  const toolListeners = new Set<() => void>();

  const deps: AgentLoopDeps = {
    streamChat: vi.fn(
      (o: StreamChatOptions) =>
        new Promise<void>((resolve, reject) => {
          let aborted = false;
          o.signal?.addEventListener('abort', () => {
            aborted = true;
            reject(new DOMException('The operation was aborted.', 'AbortError'));
          });
          const cb = o.callbacks;
          streams.push({
            options: o,
            content: (...chunks) => {
              for (const c of chunks) cb.onContent(c);
            },
            done: () => cb.onDone(),
            error: (m) => cb.onError(m),
            end: () => resolve(),
            fail: (err = new TypeError('Load failed')) => reject(err),
            aborted: () => aborted,
          });
        }),
    ),
    generateChatTitle: vi.fn(async (_token: string, message: string) => `Title: ${message}`),
    pushSessionContext: vi.fn(async () => undefined),
    fetchAvailableModels: vi.fn(async () =>
      (options.models ?? ['m1', 'm2']).map((id) => ({
        id,
        displayName: id,
        description: '',
        badge: null,
        isMaintenance: false,
      })),
    ),
    executeTool: vi.fn(
      (tool: string, args: unknown, projectPath: string) =>
        new Promise<unknown>((resolve, reject) => tools.push({ tool, args, projectPath, resolve, reject })),
    ),
    fetchAvailableTools: vi.fn(async () => []),
    toolListRevision: () => toolsRevision,
    onToolListChanged: vi.fn((listener: () => void) => {
      toolListeners.add(listener);
      return () => {
        toolListeners.delete(listener);
      };
    }),
    getEnabledSkills: vi.fn(() => skills.filter((s) => s.enabled)),
    buildSkillsPrompt: vi.fn((list?: Skill[]) => (list ?? []).map((s) => s.name).join(',')),
    readChatHistory: vi.fn((sessionId: string) => {
      if (!options.slowLoads) return Promise.resolve(stored.get(sessionId) ?? []);
      const d = deferred<ChatMessage[]>();
      loads.set(sessionId, [...(loads.get(sessionId) ?? []), d]);
      return d.promise;
    }),
    writeChatHistory: vi.fn(
      async (sessionId: string, messages: readonly ChatMessage[], options?: { streaming?: boolean }) => {
        writes.push({ sessionId, messages: [...messages], streaming: options?.streaming === true });
        stored.set(sessionId, [...messages]);
      },
    ),
    clearChatHistory: vi.fn(async (sessionId: string) => {
      stored.delete(sessionId);
    }),
    setChatTitle: vi.fn(async () => undefined),
    setChatProject: vi.fn(async () => undefined),
    resolveWorkspacePath: (path: string, root: string) => (path.startsWith('/') || !root ? path : `${root}/${path}`),
    storage: {
      getItem: (k: string) => storage.get(k) ?? null,
      setItem: (k: string, v: string) => {
        storage.set(k, v);
      },
    },
    clock: time.clock,
    requestFrame: time.requestFrame,
  };

  const onFileWritten = vi.fn();
  const onHistorySaved = vi.fn();
  let props: AgentLoopProps = {
    token: 'tok',
    sessionId: 's1',
    projectName: 'app',
    projectPath: '/home/u/app',
    resetKey: 0,
    onFileWritten,
    onHistorySaved,
  };
  const loop = new AgentLoop(deps);

  const h = {
    loop,
    deps,
    streams,
    tools,
    stored,
    writes,
    storage,
    onFileWritten,
    onHistorySaved,
    get state() {
      return loop.getSnapshot();
    },
    get props() {
      return props;
    },
    /** The newest stream. */
    get stream(): ScriptedStream {
      const s = streams[streams.length - 1];
      if (!s) throw new Error('no stream was opened');
      return s;
    },
    /** The newest tool call. */
    get tool(): PendingTool {
      const t = tools[tools.length - 1];
      if (!t) throw new Error('no tool was called');
      return t;
    },
    setSkills(list: Skill[]) {
      skills = list;
    },
    /** A bridge answer named another tool-list revision. */
    async changeTools(revision: string) {
      toolsRevision = revision;
      for (const listener of [...toolListeners]) listener();
      await settle();
    },
    /** Pages still listening for tool-list changes. */
    get toolListeners() {
      return toolListeners.size;
    },
    async start(patch: Partial<AgentLoopProps> = {}) {
      props = { ...props, ...patch };
      loop.mount();
      loop.update(props);
      await settle();
    },
    async setProps(patch: Partial<AgentLoopProps>) {
      props = { ...props, ...patch };
      loop.update(props);
      await settle();
    },
    /** Answers the pending load of a session (slow loads). */
    async answerLoad(sessionId: string, list: ChatMessage[] = stored.get(sessionId) ?? []) {
      const d = loads.get(sessionId)?.shift();
      if (!d) throw new Error(`no load of ${sessionId} is pending`);
      d.resolve(list);
      await settle();
    },
    frame: time.frame,
    advance: time.advance,
    async send(text: string) {
      loop.setInputText(text);
      loop.sendMessage();
      await settle();
    },
    /** The text of every visible message, for compact checks. */
    visible() {
      return loop.getSnapshot().messages.filter((m) => !m.internal);
    },
  };
  return h;
}

export type Harness = ReturnType<typeof createHarness>;
