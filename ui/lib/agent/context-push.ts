// The session's context (project, skills prompt, tool list) pushed to the
// backend: with every new prompt, and again when the bridge names a changed
// tool list, so the model's next turns see the tools as they are.

import type { ChainSettings } from '@/lib/agent/agent-chain';
import type { AgentLoopDeps } from '@/lib/agent/deps';
import { BackendRefusal } from '@/lib/backend-client';
import type { Skill } from '@/lib/types';

/** Where a context push goes, and the project it names. */
export type ContextTarget = Pick<ChainSettings, 'token' | 'sessionId' | 'projectName' | 'projectPath'>;

export class ContextPusher {
  /** The tool-list revision the last push carried, and the pushes still fetching the list. */
  private revision: string | null = null;
  private fetching = 0;
  // A change heard while a push fetches may be newer than the list that fetch gets back (its
  // answer may have left the bridge first), so that push fetches once more.
  private changedWhileFetching = false;
  // Pushes reach the backend one after the other, in the order their lists were fetched: an
  // older list must never land after a newer one.
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private readonly deps: AgentLoopDeps) {}

  /** Pushes the context; a refusal (skills too large, say) goes to `report`, other failures keep the backend's earlier context. */
  push(target: ContextTarget, skills: readonly Skill[], report?: (refusal: Error | null) => void): void {
    const chosen = [...skills];
    void (async () => {
      try {
        const tools = await this.fetchTools();
        const context: Record<string, unknown> = {};
        if (target.projectName) context.projectName = target.projectName;
        if (target.projectPath) context.projectPath = target.projectPath;
        context.skillsPrompt = this.deps.buildSkillsPrompt(chosen);
        context.tools = tools;
        const push = this.queue.then(() => this.deps.pushSessionContext(target.token, target.sessionId, context));
        this.queue = push.catch(() => undefined);
        await push;
        report?.(null);
      } catch (err) {
        if (err instanceof BackendRefusal) report?.(err);
      }
    })();
  }

  /**
   * The bridge named a changed tool list. True when the context must be pushed again now; a push
   * still fetching the list fetches it once more before it sends instead.
   */
  toolListChanged(): boolean {
    if (this.fetching > 0) {
      this.changedWhileFetching = true;
      return false;
    }
    return this.deps.toolListRevision() !== this.revision;
  }

  private async fetchTools(): Promise<Awaited<ReturnType<AgentLoopDeps['fetchAvailableTools']>>> {
    this.fetching += 1;
    try {
      let tools: Awaited<ReturnType<AgentLoopDeps['fetchAvailableTools']>>;
      do {
        this.changedWhileFetching = false;
        tools = await this.deps.fetchAvailableTools();
        this.revision = this.deps.toolListRevision();
      } while (this.changedWhileFetching);
      return tools;
    } finally {
      this.fetching -= 1;
    }
  }
}
