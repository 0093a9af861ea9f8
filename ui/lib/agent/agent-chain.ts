// One chain of model turns: each turn streams an answer; an answer with a
// tool call runs the tool, records it, sends the result back as a hidden
// message and starts the next turn, up to the checkpoint. The chain works
// with the values current when it began (session, project, model, level,
// callbacks); the loop that owns the conversation hears how it ended.
//
// A turn ignores everything after its "done" or "error", and writes its text
// into its own message, never into whatever message is last. Once the chain
// has ended (answered, failed, stopped, or its session left) every callback
// of it does nothing.

import type { AgentLoopDeps } from '@/lib/agent/deps';
import { formatToolResult, parseToolCall } from '@/lib/agent/tool-call-tags';
import type { SaveTarget, SaveTiming } from '@/lib/chat/autosave';
import { contentOf, isPlainObject } from '@/lib/chat/messages';
import type { ThinkingLevel } from '@/lib/chat/stream';
import { messageUnlessNative, toMessage } from '@/lib/errors';
import type { ChatMessage, ToolCallRequest } from '@/lib/types';

export const MAX_TOOL_STEPS = 12;
export const STOPPED_BY_USER = 'Stopped by user';
export const TOOL_CALL_FAILED = 'Tool call failed';
export const ERROR_MARKER = '> \u26a0\ufe0f **Error:** ';
const CHAT_REQUEST_FAILED = 'Chat request failed';

export const SAVE_NOW_IN_CHAIN: SaveTiming = { write: 'now', refresh: 'soon' };
const SAVE_SOON: SaveTiming = { write: 'soon', refresh: 'soon' };

/** What a chain takes from the moment it began. */
export type ChainSettings = SaveTarget & {
  token: string;
  model: string;
  thinkingLevel: ThinkingLevel;
  onFileWritten: (path: string) => void;
  /** The conversation was empty: its first chain that ends with an answer gets a title. */
  firstExchange: boolean;
  firstPrompt: string;
};

/** How a chain ended by itself. */
export type ChainEnd =
  | { kind: 'answered'; answerIndex: number }
  | { kind: 'error'; message: string }
  | { kind: 'closed'; banner: string | null }
  | { kind: 'checkpoint' };

/** The loop that owns the conversation, as a chain sees it. */
export interface ChainHost {
  readonly deps: AgentLoopDeps;
  messages(): readonly ChatMessage[];
  setMessages(messages: readonly ChatMessage[]): void;
  save(target: SaveTarget, timing: SaveTiming): void;
  chainEnded(chain: AgentChain, end: ChainEnd): void;
}

type Turn = {
  index: number;
  answer: string;
  settled: boolean;
  /** Any event of the stream arrived. */
  heard: boolean;
  controller: AbortController;
  cancelFrame: (() => void) | null;
};

export function replaceAt(list: readonly ChatMessage[], index: number, message: ChatMessage): ChatMessage[] {
  const next = list.slice();
  next[index] = message;
  return next;
}

export class AgentChain {
  private ended = false;
  private turn: Turn | null = null;
  private readonly controllers: AbortController[] = [];

  constructor(
    private readonly host: ChainHost,
    readonly settings: ChainSettings,
  ) {}

  get isEnded(): boolean {
    return this.ended;
  }

  /** Runs the first turn over the list that ends with the new prompt. */
  start(history: ChatMessage[]): void {
    this.runTurn(history, 0);
  }

  /** Ends the chain now: chunks already received are applied, its streams aborted. */
  halt(): void {
    if (this.turn) this.settleFrame(this.turn);
    this.ended = true;
    for (const controller of this.controllers) controller.abort();
  }

  private get deps(): AgentLoopDeps {
    return this.host.deps;
  }

  private live(turn: Turn): boolean {
    return !this.ended && !turn.settled && !turn.controller.signal.aborted;
  }

  private end(end: ChainEnd): void {
    this.ended = true;
    this.host.chainEnded(this, end);
  }

  private runTurn(history: ChatMessage[], depth: number): void {
    if (this.ended) return;
    if (depth >= MAX_TOOL_STEPS) {
      this.end({ kind: 'checkpoint' });
      return;
    }
    const turn: Turn = {
      index: history.length,
      answer: '',
      settled: false,
      heard: false,
      controller: new AbortController(),
      cancelFrame: null,
    };
    this.turn = turn;
    this.controllers.push(turn.controller);
    this.host.setMessages([...history, { role: 'assistant', content: '', createdAt: this.deps.clock.now() }]);

    const s = this.settings;
    let run: Promise<void>;
    try {
      run = this.deps.streamChat({
        token: s.token,
        sessionId: s.sessionId,
        messages: history.map((m) => ({ role: m.role, content: contentOf(m) })),
        model: s.model || undefined,
        thinkingLevel: s.thinkingLevel,
        signal: turn.controller.signal,
        callbacks: {
          onContent: (chunk) => this.onContent(turn, chunk),
          onDone: () => this.onDone(turn, history, depth),
          onError: (message) => this.onError(turn, message),
        },
      });
    } catch (err) {
      run = Promise.reject(err);
    }
    run.then(
      () => this.onStreamEnd(turn, null),
      (err: unknown) => this.onStreamEnd(turn, { err }),
    );
    // Stored once the request is on its way: the save's serialization does
    // not delay the answer.
    if (depth === 0) this.host.save(s, SAVE_NOW_IN_CHAIN);
  }

  private onContent(turn: Turn, chunk: string): void {
    if (!this.live(turn) || typeof chunk !== 'string') return;
    turn.heard = true;
    turn.answer += chunk;
    // Chunks are applied once per frame: one state change and at most one save for many chunks.
    if (turn.cancelFrame) return;
    turn.cancelFrame = this.deps.requestFrame(() => {
      turn.cancelFrame = null;
      if (!this.live(turn)) return;
      this.applyAnswer(turn);
      this.host.save(this.settings, SAVE_SOON);
    });
  }

  private applyAnswer(turn: Turn): void {
    const list = this.host.messages();
    if (turn.index >= list.length) return;
    const message: ChatMessage = { role: 'assistant', content: turn.answer, createdAt: this.deps.clock.now() };
    this.host.setMessages(replaceAt(list, turn.index, message));
  }

  /** Applies chunks still waiting for their frame. */
  private settleFrame(turn: Turn): void {
    if (!turn.cancelFrame) return;
    turn.cancelFrame();
    turn.cancelFrame = null;
    this.applyAnswer(turn);
  }

  private onDone(turn: Turn, history: ChatMessage[], depth: number): void {
    if (!this.live(turn)) return;
    turn.settled = true;
    turn.heard = true;
    this.settleFrame(turn);
    const request = parseToolCall(turn.answer);
    if (!request) {
      this.end({ kind: 'answered', answerIndex: turn.index });
      return;
    }
    const running: ChatMessage = {
      role: 'assistant',
      content: turn.answer,
      toolCall: { tool: request.tool, args: request.args, status: 'running' },
      createdAt: this.deps.clock.now(),
    };
    this.host.setMessages(replaceAt(this.host.messages(), turn.index, running));
    // The tool starts first; the running record is stored while it runs.
    let started: Promise<unknown>;
    try {
      started = Promise.resolve(this.deps.executeTool(request.tool, request.args, this.settings.projectPath ?? ''));
    } catch (err) {
      started = Promise.reject(err);
    }
    this.host.save(this.settings, SAVE_NOW_IN_CHAIN);
    void this.finishTool(turn, history, depth, request, started);
  }

  private async finishTool(
    turn: Turn,
    history: ChatMessage[],
    depth: number,
    request: ToolCallRequest,
    started: Promise<unknown>,
  ): Promise<void> {
    const { tool, args } = request;
    let outcome: { ok: true; result: unknown } | { ok: false; text: string };
    try {
      outcome = { ok: true, result: await started };
    } catch (err) {
      // A native command rejects with its plain text ("Failed to execute command: …"): it is
      // what the row shows and what the model reads to correct its call.
      outcome = { ok: false, text: toMessage(err, TOOL_CALL_FAILED) };
    }
    // Stopped, or the session left, while the tool ran: its outcome is dropped.
    if (this.ended) return;
    if (outcome.ok) this.reportWrittenFile(tool, args);
    const now = this.deps.clock.now();
    const record: ChatMessage = {
      role: 'assistant',
      content: turn.answer,
      toolCall: outcome.ok ? { tool, args, status: 'done' } : { tool, args, status: 'failed', error: outcome.text },
      createdAt: now,
    };
    const result = outcome.ok ? outcome.result : { error: outcome.text, success: false };
    const hidden: ChatMessage = {
      role: 'user',
      content: formatToolResult(tool, result),
      internal: true,
      createdAt: now,
    };
    const next = [...history, record, hidden];
    this.host.setMessages(next);
    // The next turn's request goes out first; the result is stored right
    // after (a checkpoint stores it itself).
    this.runTurn(next, depth + 1);
    if (!this.ended) this.host.save(this.settings, SAVE_NOW_IN_CHAIN);
  }

  private reportWrittenFile(tool: string, args: unknown): void {
    if (!/write_file|edit_file/i.test(tool)) return;
    // Arguments that are no object (the model may write any JSON) name no file.
    const a = isPlainObject(args) ? args : {};
    const value = a.path !== undefined && a.path !== null && a.path !== '' ? a.path : a.file;
    if (typeof value !== 'string') return;
    try {
      // Resolved on every route, so the tab that holds the file finds it.
      this.settings.onFileWritten(this.deps.resolveWorkspacePath(value, this.settings.projectPath ?? ''));
    } catch {
      // the workbench's reload failing must not stop the chain
    }
  }

  private onError(turn: Turn, message: string): void {
    if (!this.live(turn)) return;
    turn.settled = true;
    turn.heard = true;
    this.settleFrame(turn);
    const text = typeof message === 'string' ? message : String(message);
    const list = this.host.messages();
    const own = list[turn.index];
    let next: ChatMessage[];
    if (own && own.role === 'assistant') {
      const content = contentOf(own);
      next = replaceAt(list, turn.index, {
        ...own,
        content: content === '' ? ERROR_MARKER + text : `${content}\n\n${ERROR_MARKER}${text}`,
        error: text,
      });
    } else {
      next = [
        ...list,
        { role: 'assistant', content: ERROR_MARKER + text, error: text, createdAt: this.deps.clock.now() },
      ];
    }
    this.host.setMessages(next);
    this.end({ kind: 'error', message: text });
  }

  /** The stream ended, or its request failed, before "done" or "error". */
  private onStreamEnd(turn: Turn, failure: { err: unknown } | null): void {
    if (!this.live(turn)) return;
    turn.settled = true;
    this.settleFrame(turn);
    // A request that got no answer at all says why; a stream cut short after some text stays quiet.
    const banner = failure && !turn.heard ? messageUnlessNative(failure.err, CHAT_REQUEST_FAILED) : null;
    this.end({ kind: 'closed', banner });
  }
}
