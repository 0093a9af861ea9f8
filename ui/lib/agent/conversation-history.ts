// The stored side of the agent loop's conversation: which session's history
// is the one shown, reading it when a session is attached, storing the list
// as it changes, writing a cut or an emptied list, and asking once for a new
// conversation's title. The loop decides what is shown; this keeps the store
// in step with it.

import type { ChainSettings } from '@/lib/agent/agent-chain';
import type { AgentLoopDeps } from '@/lib/agent/deps';
import { HistoryAutosave, type SaveTarget, type SaveTiming } from '@/lib/chat/autosave';
import type { ChatMessage } from '@/lib/types';

/** How the loop shows a session's history as `attach` finds it. */
export type HistoryView = {
  /** The store still held the session's list: shown at once. */
  kept(messages: readonly ChatMessage[]): void;
  /** The list is being read; nothing can be sent until it is shown. */
  loading(): void;
  /** Whether a list read now still belongs to the loop's current session. */
  current(): boolean;
  /** The list read from the session's file. */
  loaded(messages: readonly ChatMessage[]): void;
};

export class ConversationHistory {
  private readonly autosave: HistoryAutosave<ChatMessage>;
  /** The session whose stored history is the one shown, or null while none is. */
  private loadedSessionId: string | null = null;
  private historyDirty = false;
  /** Raised whenever a history read under way must be dropped. */
  private loadSeq = 0;
  private readonly titledSessionIds = new Set<string>();

  constructor(private readonly deps: AgentLoopDeps) {
    this.autosave = new HistoryAutosave<ChatMessage>(deps, deps.clock);
  }

  /** The list shown is this session's stored history. */
  isLoaded(sessionId: string): boolean {
    return this.loadedSessionId === sessionId;
  }

  /** The list shown changed, so a save has something to store. */
  changed(): void {
    this.historyDirty = true;
  }

  /** Stores the list for the target, unless its history is not the one shown or nothing changed. */
  save(target: SaveTarget | null, list: readonly ChatMessage[], timing: SaveTiming): void {
    if (!target || this.loadedSessionId !== target.sessionId || !this.historyDirty || list.length === 0) return;
    void this.autosave.save(target, list, timing);
  }

  recordProject(target: SaveTarget, always?: boolean): void {
    this.autosave.recordProject(target, always);
  }

  /** Writes a save still waiting (the page is going away). */
  flush(): void {
    this.autosave.flush();
  }

  /** The loop is unmounted: a save still waiting is written, a read under way dropped. */
  detach(): void {
    this.autosave.flush();
    this.loadSeq += 1;
  }

  /** No history is shown any more; a read under way is dropped. Returns the new read's number. */
  forget(): number {
    this.loadedSessionId = null;
    this.historyDirty = false;
    return ++this.loadSeq;
  }

  /** Shows a session's history: the list the store still holds, else the one read from its file. */
  attach(sessionId: string | null, view: HistoryView): void {
    const seq = this.forget();
    // A list the store still holds (the conversation switched away from)
    // shows in this same update: one render of the chat, no read. A save
    // still waiting goes first, so the store knows of it.
    this.autosave.flush();
    const kept = sessionId ? (this.deps.keptChatHistory?.(sessionId) ?? null) : null;
    if (sessionId && kept) {
      this.loadedSessionId = sessionId;
      view.kept(kept);
      return;
    }
    view.loading();
    if (!sessionId) return;
    this.deps.readChatHistory(sessionId).then(
      (list) => {
        // A late answer for a session that is no longer current is dropped.
        if (seq !== this.loadSeq || !view.current()) return;
        this.loadedSessionId = sessionId;
        this.historyDirty = false;
        view.loaded(Array.isArray(list) ? list : []);
      },
      () => undefined,
    );
  }

  /** Stores a list the user cut short, at once: written even when empty, the stored list must lose the cut messages. */
  writeCut(target: SaveTarget | null, list: readonly ChatMessage[]): void {
    if (!target || this.loadedSessionId !== target.sessionId) return;
    this.autosave.drop(target.sessionId);
    void this.deps.writeChatHistory(target.sessionId, list).then(target.onHistorySaved);
  }

  /** "/reset": the target's stored history is emptied, and the empty list is the one shown. */
  clear(target: SaveTarget | null): void {
    this.historyDirty = false;
    if (!target) return;
    this.autosave.drop(target.sessionId);
    void this.deps.clearChatHistory(target.sessionId);
    // The history is known now (empty); a load still under way is dropped.
    this.loadSeq += 1;
    this.loadedSessionId = target.sessionId;
  }

  /** A new conversation's first chain ended with an answer: ask for its title, once. */
  titleStep(settings: ChainSettings): void {
    if (!settings.firstExchange || this.titledSessionIds.has(settings.sessionId)) return;
    this.titledSessionIds.add(settings.sessionId);
    this.autosave.recordProject(settings);
    if (settings.firstPrompt === '') return;
    void (async () => {
      try {
        const title = await this.deps.generateChatTitle(settings.token, settings.firstPrompt);
        if (typeof title !== 'string' || title.trim() === '') return;
        await this.deps.setChatTitle(settings.sessionId, title);
        settings.onHistorySaved();
      } catch {
        // the conversation keeps the list's fallback title
      }
    })();
  }
}
