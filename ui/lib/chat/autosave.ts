// How the chat panel stores its conversation while it changes. What is
// stored stays the whole list; only the number of intermediate snapshots is
// bounded:
// - while an answer streams, a few writes per second ("soon"), the newest
//   list winning;
// - at once ("now") at every tool record and result, at the end of a chain,
//   and at every edit by the user; the throttled write then has nothing left;
// - the session list is re-read at most every ~2 s while a chain runs, and
//   once when it ends;
// - the project is recorded only when it differs from the last one recorded.

import { type Clock, systemClock, type Throttled, throttle } from './throttle';

export type SaveTarget = {
  sessionId: string;
  projectName?: string;
  projectPath?: string;
  onHistorySaved: () => void;
};

export type SaveStore<M> = {
  writeChatHistory(sessionId: string, messages: readonly M[], options?: { streaming?: boolean }): Promise<void>;
  setChatProject(sessionId: string, projectName: string, projectPath?: string | null): Promise<void>;
};

export type SaveTiming = {
  /** "soon": throttled with the stream; "now": written at once. */
  write: 'soon' | 'now';
  /**
   * "soon": the session list is re-read with the chain's throttle, a chain
   * runs (the save says it is made while an answer streams); "now": right
   * after the write, the chain's end or an edit.
   */
  refresh: 'soon' | 'now';
};

export const SAVE_INTERVAL_MS = 400;
export const LIST_REFRESH_INTERVAL_MS = 2000;

function notify(callback: () => void) {
  try {
    callback();
  } catch {
    // the caller's refresh failing must not stop the saves
  }
}

export class HistoryAutosave<M> {
  private readonly writes: Throttled<[SaveTarget, readonly M[]]>;
  private readonly refreshes: Throttled<[() => void]>;
  private lastProject: string | null = null;

  constructor(
    private readonly store: SaveStore<M>,
    clock: Clock = systemClock,
    saveIntervalMs = SAVE_INTERVAL_MS,
    refreshIntervalMs = LIST_REFRESH_INTERVAL_MS,
  ) {
    this.refreshes = throttle((callback: () => void) => notify(callback), refreshIntervalMs, clock);
    this.writes = throttle(
      (target: SaveTarget, list: readonly M[]) => {
        void this.store
          .writeChatHistory(target.sessionId, list, { streaming: true })
          .then(() => this.refreshes.call(target.onHistorySaved));
      },
      saveIntervalMs,
      clock,
    );
  }

  /** Stores the list for the target's session; resolves when written (a "soon" save: at once). */
  save(target: SaveTarget, list: readonly M[], timing: SaveTiming): Promise<void> {
    this.recordProject(target);
    if (timing.write === 'soon') {
      const waiting = this.writes.pending();
      if (waiting && waiting[0].sessionId !== target.sessionId) this.writes.flush();
      this.writes.call(target, list);
      return Promise.resolve();
    }
    this.settleWaiting(target.sessionId);
    return this.store.writeChatHistory(target.sessionId, list, { streaming: timing.refresh === 'soon' }).then(() => {
      if (timing.refresh === 'now') {
        this.refreshes.cancel();
        notify(target.onHistorySaved);
      } else {
        this.refreshes.call(target.onHistorySaved);
      }
    });
  }

  /** Records the target's project unless it is the one recorded last. */
  recordProject(target: SaveTarget, always = false): void {
    if (!target.projectName) return;
    const key = JSON.stringify([target.sessionId, target.projectName, target.projectPath ?? null]);
    if (!always && key === this.lastProject) return;
    this.lastProject = key;
    void this.store.setChatProject(target.sessionId, target.projectName, target.projectPath || undefined);
  }

  /** Writes a throttled list that is still waiting (the page is going away). */
  flush(): void {
    this.writes.flush();
  }

  /** Forgets a waiting list of this session (its history is being cleared). */
  drop(sessionId: string): void {
    const waiting = this.writes.pending();
    if (waiting && waiting[0].sessionId === sessionId) this.writes.cancel();
  }

  // A write of the same session supersedes the waiting one; another session's
  // waiting list is written first.
  private settleWaiting(sessionId: string): void {
    const waiting = this.writes.pending();
    if (!waiting) return;
    if (waiting[0].sessionId === sessionId) this.writes.cancel();
    else this.writes.flush();
  }
}
