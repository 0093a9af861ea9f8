// The agent loop of the chat panel, outside React: it owns the conversation
// shown, turns one prompt into a chain of model turns (each answer's tool
// call runs, its result goes back as a hidden message, the next turn
// streams), stores the conversation as it changes, and answers approval
// cards. The panel's hook feeds it props and renders its snapshots.
//
// A chain belongs to the session (and reset) it started in: a change of
// session, a reset or unmount ends it, and from then on its callbacks do
// nothing. A turn ignores everything after its "done" or "error".

import {
  answersText,
  COMMAND_FAILED,
  type CurrentCard,
  commandCwd,
  commandResultText,
  createCardFinder,
  PLAN_APPROVED_PROMPT,
  PLAN_CHANGE_PREFIX,
} from '@/lib/agent/approval-replies';
import { formatToolResult, parseToolCall, stripAgentTags } from '@/lib/agent/tool-call-tags';
import { HistoryAutosave, type SaveTarget, type SaveTiming } from '@/lib/chat/autosave';
import { contentOf, isPlainObject } from '@/lib/chat/messages';
import type { ThinkingLevel } from '@/lib/chat/stream';
import type { AgentLoopDeps } from '@/lib/agent/deps';
import { errorObjectMessage } from '@/lib/errors';
import { SKILLS_CHANGED_EVENT } from '@/lib/skills/store';
import type { ChatMessage, Skill, ToolCallRequest } from '@/lib/types';
import type { ModelDescriptor } from '@/lib/backend-client';

export const MAX_TOOL_STEPS = 12;
export const MODEL_STORAGE_KEY = 'vexal_ide_model';
export const DEFAULT_THINKING_LEVEL: ThinkingLevel = 'middle';
export const STOPPED_BY_USER = 'Stopped by user';
export const TOOL_CALL_FAILED = 'Tool call failed';
export const ERROR_MARKER = '> \u26a0\ufe0f **Error:** ';
export const CONTINUE_PROMPT = 'Continue with the next steps.';
export const CONTINUE_AFTER_ERROR_PROMPT = 'Continue with the next steps and proceed with execution.';
export const RETRY_PROMPT = 'Retry previous request.';
export const RUN_PROMPT_EVENT = 'vexal_ide_run_prompt';
const CHAT_REQUEST_FAILED = 'Chat request failed';

export type AgentLoopProps = {
  token: string;
  sessionId: string | null;
  projectName: string | null;
  projectPath: string | null;
  resetKey: number;
  onFileWritten: (path: string) => void;
  onHistorySaved: () => void;
};

export type AgentLoopState = {
  messages: readonly ChatMessage[];
  inputText: string;
  isStreaming: boolean;
  errorText: string | null;
  checkpointReached: boolean;
  availableModels: readonly ModelDescriptor[];
  selectedModelId: string;
  thinkingLevel: ThinkingLevel;
  enabledSkills: readonly Skill[];
  dismissedCardIndexes: ReadonlySet<number>;
  /** The current session's history is shown; until then nothing can be sent. */
  historyLoaded: boolean;
  /** A command approved on a card runs: sending and the banners' buttons wait for it. */
  commandRunning: boolean;
  /** The approval card of the last answer; none while a chain runs. */
  currentCard: CurrentCard | null;
  /** The composer may send: the session's history is shown and nothing runs. */
  canSend: boolean;
};

/** What the chat view calls. */
export type AgentLoopActions = {
  setInputText(text: string): void;
  /** Sends the composer's text (Enter, the send button). */
  sendMessage(): void;
  /** Sends a text without touching the composer; false when it was not accepted. */
  resendMessage(text: string): boolean;
  /** The stop button and Escape while streaming. */
  stopGenerating(): void;
  /** The checkpoint banner's Continue. */
  continueAfterCheckpoint(): void;
  /** The error banner's Retry. */
  retryLastTurn(): void;
  /** The error banner's Continue. */
  continueAfterError(): void;
  /** The model picker; the choice is kept for later runs. */
  setSelectedModelId(id: string): void;
  setThinkingLevel(level: ThinkingLevel): void;
  /** Cuts the conversation before this user message and puts its text into the composer. */
  revertToMessage(message: ChatMessage): void;
  /** The "/reset" slash command. */
  resetChat(): void;
  /** The current card's primary action; a questions card passes its answers. */
  approveCard(result?: { answers?: Record<string, string> }): void;
  /** The current card's secondary action. */
  rejectCard(): void;
  dismissCard(messageIndex: number): void;
};

type Turn = {
  index: number;
  answer: string;
  settled: boolean;
  /** Any event of the stream arrived. */
  heard: boolean;
  controller: AbortController;
  cancelFrame: (() => void) | null;
};

type Chain = SaveTarget & {
  token: string;
  model: string;
  thinkingLevel: ThinkingLevel;
  onFileWritten: (path: string) => void;
  firstExchange: boolean;
  firstPrompt: string;
  ended: boolean;
  turn: Turn | null;
  controllers: AbortController[];
};

const NO_INDEXES: ReadonlySet<number> = new Set();
const NOW: SaveTiming = { write: 'now', refresh: 'now' };
const NOW_IN_CHAIN: SaveTiming = { write: 'now', refresh: 'soon' };
const SOON: SaveTiming = { write: 'soon', refresh: 'soon' };

function replaceAt(list: readonly ChatMessage[], index: number, message: ChatMessage): ChatMessage[] {
  const next = list.slice();
  next[index] = message;
  return next;
}

export class AgentLoop {
  private state: AgentLoopState = {
    messages: [],
    inputText: '',
    isStreaming: false,
    errorText: null,
    checkpointReached: false,
    availableModels: [],
    selectedModelId: '',
    thinkingLevel: DEFAULT_THINKING_LEVEL,
    enabledSkills: [],
    dismissedCardIndexes: NO_INDEXES,
    historyLoaded: false,
    commandRunning: false,
    currentCard: null,
    canSend: false,
  };
  private readonly listeners = new Set<() => void>();
  private readonly autosave: HistoryAutosave<ChatMessage>;
  private readonly findCard = createCardFinder();
  private props: AgentLoopProps = {
    token: '',
    sessionId: null,
    projectName: null,
    projectPath: null,
    resetKey: 0,
    onFileWritten: () => undefined,
    onHistorySaved: () => undefined,
  };
  private applied: AgentLoopProps | null = null;
  private propsGiven = false;
  private mounted = false;
  private loadedSessionId: string | null = null;
  private historyDirty = false;
  private chain: Chain | null = null;
  /** Raised by every session change, reset and unmount; older work is dropped. */
  private era = 0;
  private loadSeq = 0;
  private modelSeq = 0;
  /** The answer the current panel streamed last, or -1. */
  private liveAnswerIndex = -1;
  private readonly titledSessionIds = new Set<string>();
  private detach: (() => void) | null = null;

  constructor(private readonly deps: AgentLoopDeps) {
    this.autosave = new HistoryAutosave<ChatMessage>(deps, deps.clock);
  }

  // --- for the hook -----------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): AgentLoopState => this.state;

  /** The operations of the view, stable for the loop's life. */
  get actions(): AgentLoopActions {
    const {
      setInputText,
      sendMessage,
      resendMessage,
      stopGenerating,
      continueAfterCheckpoint,
      retryLastTurn,
      continueAfterError,
      setSelectedModelId,
      setThinkingLevel,
      revertToMessage,
      resetChat,
      approveCard,
      rejectCard,
      dismissCard,
    } = this;
    return {
      setInputText,
      sendMessage,
      resendMessage,
      stopGenerating,
      continueAfterCheckpoint,
      retryLastTurn,
      continueAfterError,
      setSelectedModelId,
      setThinkingLevel,
      revertToMessage,
      resetChat,
      approveCard,
      rejectCard,
      dismissCard,
    };
  }

  mount(): void {
    this.mounted = true;
    this.loadSkills();
    const onSkills = () => this.loadSkills();
    const onRunPrompt = (event: Event) => {
      const prompt = (event as CustomEvent<{ prompt?: unknown } | null>).detail?.prompt;
      if (typeof prompt === 'string' && prompt !== '') this.setInputText(prompt);
    };
    const onPageHide = () => this.autosave.flush();
    window.addEventListener(SKILLS_CHANGED_EVENT, onSkills);
    window.addEventListener(RUN_PROMPT_EVENT, onRunPrompt);
    window.addEventListener('pagehide', onPageHide);
    this.detach = () => {
      window.removeEventListener(SKILLS_CHANGED_EVENT, onSkills);
      window.removeEventListener(RUN_PROMPT_EVENT, onRunPrompt);
      window.removeEventListener('pagehide', onPageHide);
    };
    if (this.propsGiven) this.update(this.props);
  }

  unmount(): void {
    if (this.chain) this.halt(this.chain, true);
    this.autosave.flush();
    this.era += 1;
    this.loadSeq += 1;
    this.modelSeq += 1;
    this.detach?.();
    this.detach = null;
    this.mounted = false;
    // A remount applies every prop again.
    this.applied = null;
  }

  /** Takes the panel's props; a change of reset key, session or token acts at once. */
  update(props: AgentLoopProps): void {
    this.props = props;
    this.propsGiven = true;
    if (!this.mounted) return;
    const prev = this.applied;
    this.applied = props;
    if (!prev || prev.resetKey !== props.resetKey) this.resetConversation();
    if (!prev || prev.sessionId !== props.sessionId) this.attachSession(props.sessionId);
    if (!prev || prev.token !== props.token) this.loadModels(props.token);
    if (prev && prev.projectPath !== props.projectPath) this.publish({});
  }

  // --- state ----------------------------------------------------------------------

  private publish(patch: Partial<AgentLoopState>): void {
    const next = { ...this.state, ...patch };
    next.currentCard = next.isStreaming
      ? null
      : this.findCard(next.messages, next.dismissedCardIndexes, this.props.projectPath, this.liveAnswerIndex);
    next.canSend = next.historyLoaded && !next.isStreaming && !next.commandRunning;
    this.state = next;
    for (const listener of this.listeners) listener();
  }

  private setMessages(messages: readonly ChatMessage[], patch: Partial<AgentLoopState> = {}): void {
    this.historyDirty = true;
    this.publish({ ...patch, messages });
  }

  private target(): SaveTarget | null {
    const id = this.props.sessionId;
    if (!id) return null;
    return {
      sessionId: id,
      projectName: this.props.projectName || undefined,
      projectPath: this.props.projectPath || undefined,
      onHistorySaved: this.props.onHistorySaved,
    };
  }

  /** Stores the list for the target, unless its history is not the one shown or nothing changed. */
  private save(target: SaveTarget | null, timing: SaveTiming): void {
    const list = this.state.messages;
    if (!target || this.loadedSessionId !== target.sessionId || !this.historyDirty || list.length === 0) return;
    void this.autosave.save(target, list, timing);
  }

  private canSend(): boolean {
    const id = this.props.sessionId;
    return this.mounted && !!id && this.loadedSessionId === id && !this.state.isStreaming && !this.state.commandRunning;
  }

  // --- sessions -------------------------------------------------------------------

  private attachSession(sessionId: string | null): void {
    if (this.chain) this.halt(this.chain, true);
    this.era += 1;
    const seq = ++this.loadSeq;
    this.loadedSessionId = null;
    this.historyDirty = false;
    this.liveAnswerIndex = -1;
    this.publish({ historyLoaded: false, checkpointReached: false, commandRunning: false });
    if (!sessionId) return;
    this.deps.readChatHistory(sessionId).then(
      (list) => {
        // A late answer for a session that is no longer current is dropped.
        if (seq !== this.loadSeq || this.props.sessionId !== sessionId || !this.mounted) return;
        this.loadedSessionId = sessionId;
        this.historyDirty = false;
        this.publish({
          messages: Array.isArray(list) ? list : [],
          dismissedCardIndexes: NO_INDEXES,
          historyLoaded: true,
        });
      },
      () => undefined,
    );
  }

  /** The panel's reset key rose: an empty conversation until a session's history is loaded. */
  private resetConversation(): void {
    if (this.chain) this.halt(this.chain, true);
    this.era += 1;
    this.loadSeq += 1;
    this.loadedSessionId = null;
    this.historyDirty = false;
    this.liveAnswerIndex = -1;
    this.publish({
      messages: [],
      errorText: null,
      checkpointReached: false,
      dismissedCardIndexes: NO_INDEXES,
      historyLoaded: false,
      commandRunning: false,
    });
  }

  private loadModels(token: string): void {
    const seq = ++this.modelSeq;
    Promise.resolve()
      .then(() => this.deps.fetchAvailableModels(token))
      .then(
        (list) => {
          if (seq !== this.modelSeq) return;
          const models = Array.isArray(list) ? list : [];
          const stored = this.readStoredModel();
          const selected = stored && models.some((m) => m?.id === stored) ? stored : (models[0]?.id ?? '');
          this.publish({ availableModels: models, selectedModelId: selected });
        },
        () => {
          if (seq === this.modelSeq) this.publish({ availableModels: [] });
        },
      );
  }

  private readStoredModel(): string | null {
    try {
      return this.deps.storage?.getItem(MODEL_STORAGE_KEY) ?? null;
    } catch {
      return null;
    }
  }

  private loadSkills(): void {
    try {
      const skills = this.deps.getEnabledSkills();
      this.publish({ enabledSkills: Array.isArray(skills) ? skills : [] });
    } catch {
      this.publish({ enabledSkills: [] });
    }
  }

  // --- actions of the view ----------------------------------------------------------

  setInputText = (text: string): void => {
    this.publish({ inputText: text });
  };

  setSelectedModelId = (id: string): void => {
    this.publish({ selectedModelId: id });
    try {
      this.deps.storage?.setItem(MODEL_STORAGE_KEY, id);
    } catch {
      // the choice holds for this run
    }
  };

  setThinkingLevel = (level: ThinkingLevel): void => {
    this.publish({ thinkingLevel: level });
  };

  /** Sends the composer's text as a new prompt, with the session's context pushed alongside. */
  sendMessage = (): void => {
    const text = this.state.inputText.trim();
    if (text === '' || !this.canSend()) return;
    this.publish({ inputText: '' });
    this.startChain(text, true);
  };

  /** Sends a text as a new prompt, leaving the composer alone; false when it was not accepted. */
  resendMessage = (text: string): boolean => {
    const prompt = typeof text === 'string' ? text.trim() : '';
    if (prompt === '' || !this.canSend()) return false;
    this.startChain(prompt, false);
    return true;
  };

  stopGenerating = (): void => {
    if (this.chain) this.halt(this.chain, true);
    else this.markStopped(this.target(), false);
  };

  continueAfterCheckpoint = (): void => {
    if (!this.canSend()) return;
    this.publish({ checkpointReached: false });
    this.resendMessage(CONTINUE_PROMPT);
  };

  /** The error banner's Retry: the last prompt the user wrote, sent again. */
  retryLastTurn = (): void => {
    if (!this.canSend()) return;
    let prompt = '';
    for (let i = this.state.messages.length - 1; i >= 0 && prompt === ''; i--) {
      const m = this.state.messages[i];
      if (m?.role === 'user' && m.internal !== true) prompt = contentOf(m) || RETRY_PROMPT;
    }
    this.publish({ errorText: null });
    this.resendMessage(prompt || RETRY_PROMPT);
  };

  continueAfterError = (): void => {
    if (!this.canSend()) return;
    this.publish({ errorText: null });
    this.resendMessage(CONTINUE_AFTER_ERROR_PROMPT);
  };

  /** Cuts the conversation before a user message and puts its text back into the composer. */
  revertToMessage = (message: ChatMessage): void => {
    if (this.state.isStreaming) this.stopGenerating();
    const list = this.state.messages;
    const index = list.indexOf(message);
    if (index < 0) return;
    const text = stripAgentTags(contentOf(message));
    const next = list.slice(0, index);
    if (this.liveAnswerIndex >= index) this.liveAnswerIndex = -1;
    const dismissed = new Set([...this.state.dismissedCardIndexes].filter((i) => i < index));
    this.setMessages(next, { dismissedCardIndexes: dismissed, ...(text !== '' ? { inputText: text } : {}) });
    const target = this.target();
    if (!target || this.loadedSessionId !== target.sessionId) return;
    // Written even when empty: the stored list must lose the cut messages.
    this.autosave.drop(target.sessionId);
    void this.deps.writeChatHistory(target.sessionId, next).then(target.onHistorySaved);
  };

  /** "/reset": ends a running chain, then empties the conversation and its stored history. */
  resetChat = (): void => {
    if (this.chain) this.halt(this.chain, false);
    this.era += 1;
    this.liveAnswerIndex = -1;
    this.historyDirty = false;
    const target = this.target();
    if (target) {
      this.autosave.drop(target.sessionId);
      void this.deps.clearChatHistory(target.sessionId);
      // The history is known now (empty); a load still under way is dropped.
      this.loadSeq += 1;
      this.loadedSessionId = target.sessionId;
    }
    this.publish({ messages: [], dismissedCardIndexes: NO_INDEXES, historyLoaded: !!target, commandRunning: false });
    try {
      this.props.onHistorySaved();
    } catch {
      // the list is re-read later
    }
  };

  /** The current card was approved; `result` carries a questions card's answers. */
  approveCard = (result?: { answers?: Record<string, string> }): void => {
    const card = this.state.currentCard;
    if (!card || this.state.commandRunning) return;
    const { spec, messageIndex } = card;
    if (spec.variant === 'questions') {
      const answers = result?.answers;
      if (answers && typeof answers === 'object') this.resendMessage(answersText(spec.questions, answers));
      else this.dismissCard(messageIndex);
    } else if (spec.variant === 'plan') {
      this.resendMessage(PLAN_APPROVED_PROMPT);
    } else {
      this.dismissCard(messageIndex);
      this.runApprovedCommand(spec.command, commandCwd(spec, this.props.projectPath));
    }
  };

  /** The current card was turned down; a plan's composer gets the start of a change request. */
  rejectCard = (): void => {
    const card = this.state.currentCard;
    if (!card) return;
    this.dismissCard(card.messageIndex);
    if (card.spec.variant === 'plan') this.publish({ inputText: PLAN_CHANGE_PREFIX });
  };

  dismissCard = (messageIndex: number): void => {
    if (this.state.dismissedCardIndexes.has(messageIndex)) return;
    this.publish({ dismissedCardIndexes: new Set([...this.state.dismissedCardIndexes, messageIndex]) });
  };

  private runApprovedCommand(command: string, cwd: string | null): void {
    const era = this.era;
    const args: Record<string, string> = cwd ? { command, cwd } : { command };
    this.publish({ commandRunning: true });
    Promise.resolve()
      .then(() => this.deps.executeTool('execute_command', args, this.props.projectPath ?? ''))
      .then(
        (result) => {
          if (era !== this.era) return;
          this.publish({ commandRunning: false });
          this.resendMessage(commandResultText(result));
        },
        (err: unknown) => {
          if (era !== this.era) return;
          this.publish({ commandRunning: false, errorText: errorObjectMessage(err, COMMAND_FAILED) });
        },
      );
  }

  // --- the chain --------------------------------------------------------------------

  private startChain(text: string, pushContext: boolean): void {
    const sessionId = this.props.sessionId as string;
    const list: ChatMessage[] = [
      ...this.state.messages,
      { role: 'user', content: text, createdAt: this.deps.clock.now() },
    ];
    const chain: Chain = {
      sessionId,
      projectName: this.props.projectName || undefined,
      projectPath: this.props.projectPath || undefined,
      onHistorySaved: this.props.onHistorySaved,
      onFileWritten: this.props.onFileWritten,
      token: this.props.token,
      model: this.state.selectedModelId,
      thinkingLevel: this.state.thinkingLevel,
      firstExchange: this.state.messages.length === 0,
      firstPrompt: contentOf(list[0]),
      ended: false,
      turn: null,
      controllers: [],
    };
    this.chain = chain;
    this.liveAnswerIndex = -1;
    this.setMessages(list, {
      errorText: null,
      checkpointReached: false,
      isStreaming: true,
      dismissedCardIndexes: NO_INDEXES,
    });
    this.autosave.recordProject(chain, true);
    if (pushContext) this.pushContext(chain);
    this.runTurn(chain, list, 0);
  }

  private pushContext(chain: Chain): void {
    const skills = [...this.state.enabledSkills];
    void (async () => {
      try {
        const tools = await this.deps.fetchAvailableTools();
        const context: Record<string, unknown> = {};
        if (chain.projectName) context.projectName = chain.projectName;
        if (chain.projectPath) context.projectPath = chain.projectPath;
        context.skillsPrompt = this.deps.buildSkillsPrompt(skills);
        context.tools = tools;
        await this.deps.pushSessionContext(chain.token, chain.sessionId, context);
      } catch {
        // the backend keeps its earlier context
      }
    })();
  }

  private live(chain: Chain, turn: Turn): boolean {
    return chain === this.chain && !chain.ended && !turn.settled && !turn.controller.signal.aborted;
  }

  private runTurn(chain: Chain, history: ChatMessage[], depth: number): void {
    if (chain !== this.chain || chain.ended) return;
    if (depth >= MAX_TOOL_STEPS) {
      this.endChain(chain, { checkpointReached: true });
      this.save(chain, NOW);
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
    chain.turn = turn;
    chain.controllers.push(turn.controller);
    this.setMessages([...history, { role: 'assistant', content: '', createdAt: this.deps.clock.now() }]);

    let run: Promise<void>;
    try {
      run = this.deps.streamChat({
        token: chain.token,
        sessionId: chain.sessionId,
        messages: history.map((m) => ({ role: m.role, content: contentOf(m) })),
        model: chain.model || undefined,
        thinkingLevel: chain.thinkingLevel,
        signal: turn.controller.signal,
        callbacks: {
          onContent: (chunk) => this.onContent(chain, turn, chunk),
          onDone: () => this.onDone(chain, turn, history, depth),
          onError: (message) => this.onError(chain, turn, message),
        },
      });
    } catch (err) {
      run = Promise.reject(err);
    }
    run.then(
      () => this.onStreamEnd(chain, turn, null),
      (err: unknown) => this.onStreamEnd(chain, turn, { err }),
    );
    // Stored once the request is on its way: the save's serialization does
    // not delay the answer.
    if (depth === 0) this.save(chain, NOW_IN_CHAIN);
  }

  private onContent(chain: Chain, turn: Turn, chunk: string): void {
    if (!this.live(chain, turn) || typeof chunk !== 'string') return;
    turn.heard = true;
    turn.answer += chunk;
    // Chunks are applied once per frame: one state change and at most one save for many chunks.
    if (turn.cancelFrame) return;
    turn.cancelFrame = this.deps.requestFrame(() => {
      turn.cancelFrame = null;
      if (!this.live(chain, turn)) return;
      this.applyAnswer(turn);
      this.save(chain, SOON);
    });
  }

  private applyAnswer(turn: Turn): void {
    const list = this.state.messages;
    if (turn.index >= list.length) return;
    this.setMessages(
      replaceAt(list, turn.index, { role: 'assistant', content: turn.answer, createdAt: this.deps.clock.now() }),
    );
  }

  /** Applies chunks still waiting for their frame. */
  private settleFrame(turn: Turn): void {
    if (!turn.cancelFrame) return;
    turn.cancelFrame();
    turn.cancelFrame = null;
    this.applyAnswer(turn);
  }

  private onDone(chain: Chain, turn: Turn, history: ChatMessage[], depth: number): void {
    if (!this.live(chain, turn)) return;
    turn.settled = true;
    turn.heard = true;
    this.settleFrame(turn);
    const request = parseToolCall(turn.answer);
    if (!request) {
      this.liveAnswerIndex = turn.index;
      this.endChain(chain, {});
      this.save(chain, NOW);
      this.titleStep(chain);
      return;
    }
    const running: ChatMessage = {
      role: 'assistant',
      content: turn.answer,
      toolCall: { tool: request.tool, args: request.args, status: 'running' },
      createdAt: this.deps.clock.now(),
    };
    this.setMessages(replaceAt(this.state.messages, turn.index, running));
    // The tool starts first; the running record is stored while it runs.
    let started: Promise<unknown>;
    try {
      started = Promise.resolve(this.deps.executeTool(request.tool, request.args, chain.projectPath ?? ''));
    } catch (err) {
      started = Promise.reject(err);
    }
    this.save(chain, NOW_IN_CHAIN);
    void this.finishTool(chain, turn, history, depth, request, started);
  }

  private async finishTool(
    chain: Chain,
    turn: Turn,
    history: ChatMessage[],
    depth: number,
    request: ToolCallRequest,
    started: Promise<unknown>,
  ) {
    const { tool, args } = request;
    let outcome: { ok: true; result: unknown } | { ok: false; text: string };
    try {
      outcome = { ok: true, result: await started };
    } catch (err) {
      outcome = { ok: false, text: errorObjectMessage(err, TOOL_CALL_FAILED) };
    }
    // Stopped, or the session changed, while the tool ran: its outcome is dropped.
    if (chain !== this.chain || chain.ended) return;
    if (outcome.ok) this.reportWrittenFile(chain, tool, args);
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
    this.setMessages(next);
    // The next turn's request goes out first; the result is stored right
    // after (a checkpoint stores it itself).
    this.runTurn(chain, next, depth + 1);
    if (chain === this.chain && !chain.ended) this.save(chain, NOW_IN_CHAIN);
  }

  private reportWrittenFile(chain: Chain, tool: string, args: unknown): void {
    if (!/write_file|edit_file/i.test(tool)) return;
    // Arguments that are no object (the model may write any JSON) name no file.
    const a = isPlainObject(args) ? args : {};
    const value = a.path !== undefined && a.path !== null && a.path !== '' ? a.path : a.file;
    if (typeof value !== 'string') return;
    try {
      // Resolved on every route, so the tab that holds the file finds it.
      chain.onFileWritten(this.deps.resolveWorkspacePath(value, chain.projectPath ?? ''));
    } catch {
      // the workbench's reload failing must not stop the chain
    }
  }

  private onError(chain: Chain, turn: Turn, message: string): void {
    if (!this.live(chain, turn)) return;
    turn.settled = true;
    turn.heard = true;
    this.settleFrame(turn);
    const text = typeof message === 'string' ? message : String(message);
    const list = this.state.messages;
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
    this.setMessages(next);
    this.endChain(chain, { errorText: text });
    this.save(chain, NOW);
  }

  /** The stream ended, or its request failed, before "done" or "error". */
  private onStreamEnd(chain: Chain, turn: Turn, failure: { err: unknown } | null): void {
    if (!this.live(chain, turn)) return;
    turn.settled = true;
    this.settleFrame(turn);
    // A request that got no answer at all says why; a stream cut short after some text stays quiet.
    const banner = failure && !turn.heard ? errorObjectMessage(failure.err, CHAT_REQUEST_FAILED) : null;
    this.endChain(chain, banner ? { errorText: banner } : {});
    this.save(chain, NOW);
  }

  private endChain(chain: Chain, patch: Partial<AgentLoopState>): void {
    chain.ended = true;
    if (this.chain === chain) this.chain = null;
    this.publish({ ...patch, isStreaming: false });
  }

  /**
   * Ends a chain now: its streams are aborted, a running tool is marked
   * stopped, and (unless the history is being cleared) the list is stored
   * under the chain's own session.
   */
  private halt(chain: Chain, save: boolean): void {
    if (chain.turn) this.settleFrame(chain.turn);
    chain.ended = true;
    if (this.chain === chain) this.chain = null;
    for (const controller of chain.controllers) controller.abort();
    this.markStopped(save ? chain : null, true);
  }

  /** Marks the last running tool stopped; stores the list when a chain ended or a mark was made. */
  private markStopped(target: SaveTarget | null, chainEnded: boolean): void {
    const list = this.state.messages;
    let next: readonly ChatMessage[] = list;
    for (let i = list.length - 1; i >= 0; i--) {
      const call = list[i]?.toolCall;
      if (call?.status !== 'running') continue;
      next = replaceAt(list, i, {
        ...list[i],
        toolCall: { tool: call.tool, args: call.args, status: 'failed', error: STOPPED_BY_USER },
      });
      break;
    }
    const patch = { isStreaming: false, checkpointReached: false };
    if (next === list && !chainEnded) {
      this.publish(patch);
      return;
    }
    this.setMessages(next, patch);
    this.save(target, NOW);
  }

  /** A new conversation's first chain ended with an answer: ask for its title, once. */
  private titleStep(chain: Chain): void {
    if (!chain.firstExchange || this.titledSessionIds.has(chain.sessionId)) return;
    this.titledSessionIds.add(chain.sessionId);
    this.autosave.recordProject(chain);
    if (chain.firstPrompt === '') return;
    void (async () => {
      try {
        const title = await this.deps.generateChatTitle(chain.token, chain.firstPrompt);
        if (typeof title !== 'string' || title.trim() === '') return;
        await this.deps.setChatTitle(chain.sessionId, title);
        chain.onHistorySaved();
      } catch {
        // the conversation keeps the list's fallback title
      }
    })();
  }
}
