// The agent loop of the chat panel, outside React: it owns the conversation
// shown, turns one prompt into a chain of model turns (each answer's tool
// call runs, its result goes back as a hidden message, the next turn
// streams), stores the conversation as it changes, and answers approval
// cards. The panel's hook feeds it props and renders its snapshots.
//
// A chain belongs to the session (and reset) it started in: a change of
// session, a reset or unmount ends it, and from then on its callbacks do
// nothing. A turn ignores everything after its "done" or "error".

import { createCardFinder } from '@/lib/agent/approval-replies';
import { AgentChain, type ChainEnd, type ChainHost, replaceAt, STOPPED_BY_USER } from '@/lib/agent/agent-chain';
import { loadModelChoice, rememberModel } from '@/lib/agent/model-choice';
import { ContextPusher, type ContextTarget } from '@/lib/agent/context-push';
import { CardActions, type CardResult } from '@/lib/agent/card-actions';
import { ConversationHistory } from '@/lib/agent/conversation-history';
import { stripAgentTags } from '@/lib/agent/tool-call-tags';
import type { SaveTarget, SaveTiming } from '@/lib/chat/autosave';
import { contentOf } from '@/lib/chat/messages';
import type { ThinkingLevel } from '@/lib/chat/stream';
import type { AgentLoopDeps } from '@/lib/agent/deps';
import { SKILLS_CHANGED_EVENT } from '@/lib/skills/store';
import type { ChatMessage } from '@/lib/types';
import {
  ACTION_NAMES,
  type AgentLoopActions,
  type AgentLoopProps,
  type AgentLoopState,
  CONTINUE_AFTER_ERROR_PROMPT,
  CONTINUE_PROMPT,
  DEFAULT_THINKING_LEVEL,
  RETRY_PROMPT,
  RUN_PROMPT_EVENT,
} from '@/lib/agent/agent-loop-types';

export { ERROR_MARKER, MAX_TOOL_STEPS, STOPPED_BY_USER, TOOL_CALL_FAILED } from '@/lib/agent/agent-chain';
export * from '@/lib/agent/agent-loop-types';
const NO_INDEXES: ReadonlySet<number> = new Set();
const SAVE_NOW: SaveTiming = { write: 'now', refresh: 'now' };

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
  private readonly history: ConversationHistory;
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
  private chain: AgentChain | null = null;
  /** Raised by every session change, reset and unmount; older work is dropped. */
  private era = 0;
  private modelSeq = 0;
  /** The answer the current panel streamed last, or -1. */
  private liveAnswerIndex = -1;
  private detach: (() => void) | null = null;
  private readonly chainHost: ChainHost;
  private readonly context: ContextPusher;
  private readonly cards: CardActions;

  constructor(private readonly deps: AgentLoopDeps) {
    // What a running chain sees of the loop.
    this.chainHost = {
      deps,
      messages: () => this.state.messages,
      setMessages: (messages) => this.setMessages(messages),
      save: (target, timing) => this.save(target, timing),
      chainEnded: (chain, end) => this.chainEnded(chain, end),
    };
    this.history = new ConversationHistory(deps);
    this.context = new ContextPusher(deps);
    // What the card buttons see of the loop.
    this.cards = new CardActions({
      deps,
      state: () => this.state,
      projectPath: () => this.props.projectPath,
      publish: (patch) => this.publish(patch),
      resendMessage: (text) => this.resendMessage(text),
      era: () => this.era,
    });
  }

  // --- for the hook -----------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): AgentLoopState => this.state;

  /** The operations of the view, stable for the loop's life. */
  get actions(): AgentLoopActions {
    return Object.fromEntries(ACTION_NAMES.map((name) => [name, this[name]])) as AgentLoopActions;
  }

  mount(): void {
    this.mounted = true;
    this.loadSkills();
    const onSkills = () => this.loadSkills();
    const onRunPrompt = (event: Event) => {
      const prompt = (event as CustomEvent<{ prompt?: unknown } | null>).detail?.prompt;
      if (typeof prompt === 'string' && prompt !== '') this.setInputText(prompt);
    };
    const onPageHide = () => this.history.flush();
    window.addEventListener(SKILLS_CHANGED_EVENT, onSkills);
    window.addEventListener(RUN_PROMPT_EVENT, onRunPrompt);
    window.addEventListener('pagehide', onPageHide);
    const stopHearingTools = this.deps.onToolListChanged(() => this.toolListChanged());
    this.detach = () => {
      window.removeEventListener(SKILLS_CHANGED_EVENT, onSkills);
      window.removeEventListener(RUN_PROMPT_EVENT, onRunPrompt);
      window.removeEventListener('pagehide', onPageHide);
      stopHearingTools();
    };
    if (this.propsGiven) this.update(this.props);
  }

  unmount(): void {
    this.halt(true);
    this.history.detach();
    this.era += 1;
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
    this.history.changed();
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
    this.history.save(target, this.state.messages, timing);
  }

  private canSend(): boolean {
    const id = this.props.sessionId;
    return this.mounted && !!id && this.history.isLoaded(id) && !this.state.isStreaming && !this.state.commandRunning;
  }

  // --- sessions -------------------------------------------------------------------

  private attachSession(sessionId: string | null): void {
    this.halt(true);
    this.era += 1;
    this.liveAnswerIndex = -1;
    this.history.attach(sessionId, {
      kept: (messages) =>
        this.publish({
          messages,
          dismissedCardIndexes: NO_INDEXES,
          historyLoaded: true,
          checkpointReached: false,
          commandRunning: false,
        }),
      loading: () => this.publish({ historyLoaded: false, checkpointReached: false, commandRunning: false }),
      current: () => this.props.sessionId === sessionId && this.mounted,
      loaded: (messages) => this.publish({ messages, dismissedCardIndexes: NO_INDEXES, historyLoaded: true }),
    });
  }

  /** The panel's reset key rose: an empty conversation until a session's history is loaded. */
  private resetConversation(): void {
    this.halt(true);
    this.era += 1;
    this.history.forget();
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
      .then(() => loadModelChoice(this.deps, token))
      .then(
        (choice) => {
          if (seq === this.modelSeq) this.publish(choice);
        },
        () => {
          if (seq === this.modelSeq) this.publish({ availableModels: [] });
        },
      );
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
    rememberModel(this.deps, id);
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
    if (this.chain) this.halt(true);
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
    this.history.writeCut(this.target(), next);
  };

  /** "/reset": ends a running chain, then empties the conversation and its stored history. */
  resetChat = (): void => {
    this.halt(false);
    this.era += 1;
    this.liveAnswerIndex = -1;
    const target = this.target();
    this.history.clear(target);
    this.publish({ messages: [], dismissedCardIndexes: NO_INDEXES, historyLoaded: !!target, commandRunning: false });
    try {
      this.props.onHistorySaved();
    } catch {
      // the list is re-read later
    }
  };

  /** The current card was approved; `result` carries a questions card's answers. */
  approveCard = (result?: CardResult): void => this.cards.approve(result);

  /** The current card was turned down; a plan's composer gets the start of a change request. */
  rejectCard = (): void => this.cards.reject();

  dismissCard = (messageIndex: number): void => this.cards.dismiss(messageIndex);

  // --- the chain --------------------------------------------------------------------

  private startChain(text: string, pushContext: boolean): void {
    const list: ChatMessage[] = [
      ...this.state.messages,
      { role: 'user', content: text, createdAt: this.deps.clock.now() },
    ];
    const chain = new AgentChain(this.chainHost, {
      sessionId: this.props.sessionId as string,
      projectName: this.props.projectName || undefined,
      projectPath: this.props.projectPath || undefined,
      onHistorySaved: this.props.onHistorySaved,
      onFileWritten: this.props.onFileWritten,
      token: this.props.token,
      model: this.state.selectedModelId,
      thinkingLevel: this.state.thinkingLevel,
      firstExchange: this.state.messages.length === 0,
      firstPrompt: contentOf(list[0]),
    });
    this.chain = chain;
    this.liveAnswerIndex = -1;
    this.setMessages(list, {
      errorText: null,
      checkpointReached: false,
      isStreaming: true,
      dismissedCardIndexes: NO_INDEXES,
    });
    this.history.recordProject(chain.settings, true);
    if (pushContext) this.pushContext(chain.settings);
    chain.start(list);
  }

  private pushContext(target: ContextTarget): void {
    this.context.push(target, this.state.enabledSkills, this.props.onContextPushed);
  }

  /**
   * The bridge named a changed tool list (a tool call's answer, say): the session's context is
   * pushed again as a prompt pushes it, so the model's next turns see the new tools.
   */
  private toolListChanged(): void {
    if (!this.context.toolListChanged()) return;
    const { token, sessionId, projectName, projectPath } = this.chain?.settings ?? this.props;
    if (!sessionId) return;
    this.pushContext({
      token,
      sessionId,
      projectName: projectName || undefined,
      projectPath: projectPath || undefined,
    });
  }

  private chainEnded(chain: AgentChain, end: ChainEnd): void {
    if (this.chain !== chain) return;
    this.chain = null;
    const patch: Partial<AgentLoopState> = { isStreaming: false };
    if (end.kind === 'error') patch.errorText = end.message;
    if (end.kind === 'closed' && end.banner) patch.errorText = end.banner;
    if (end.kind === 'checkpoint') patch.checkpointReached = true;
    if (end.kind === 'answered') this.liveAnswerIndex = end.answerIndex;
    this.publish(patch);
    this.save(chain.settings, SAVE_NOW);
    if (end.kind === 'answered') this.history.titleStep(chain.settings);
  }

  /**
   * Ends the running chain now: a running tool is marked stopped and, unless
   * the history is being cleared, the list is stored under the chain's own
   * session.
   */
  private halt(save: boolean): void {
    const chain = this.chain;
    if (!chain) return;
    this.chain = null;
    chain.halt();
    this.markStopped(save ? chain.settings : null, true);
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
    this.save(target, SAVE_NOW);
  }
}
