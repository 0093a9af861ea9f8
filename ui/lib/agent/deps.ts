// What the agent loop calls out to. The panel uses the page's real modules;
// tests give scripted streams, controllable tools and an in-memory store.

import type { ModelDescriptor } from '@/lib/backend-client';
import type { Clock } from '@/lib/chat/throttle';
import type { StreamChatOptions } from '@/lib/chat/stream';
import type { ChatMessage, Skill, ToolDescriptor } from '@/lib/types';

export type AgentLoopDeps = {
  streamChat(options: StreamChatOptions): Promise<void>;
  generateChatTitle(token: string, message: string): Promise<string>;
  pushSessionContext(token: string, sessionId: string, context: Record<string, unknown>): Promise<void>;
  fetchAvailableModels(token?: string): Promise<ModelDescriptor[]>;
  executeTool(tool: string, args: unknown, projectPath: string): Promise<unknown>;
  fetchAvailableTools(): Promise<ToolDescriptor[]>;
  /** The revision of the bridge's tool list as its last answer named it. */
  toolListRevision(): string;
  /** Hears of a changed tool list from the bridge's answers; gives what stops listening. */
  onToolListChanged(listener: () => void): () => void;
  getEnabledSkills(): Skill[];
  buildSkillsPrompt(skills?: Skill[]): string;
  readChatHistory(sessionId: string): Promise<ChatMessage[]>;
  /** The session's stored list at once where the store still holds it (what a read would give), else null. */
  keptChatHistory?(sessionId: string): ChatMessage[] | null;
  /** `streaming`: the save is made while an answer streams, not at the chain's end. */
  writeChatHistory(
    sessionId: string,
    messages: readonly ChatMessage[],
    options?: { streaming?: boolean },
  ): Promise<void>;
  clearChatHistory(sessionId: string): Promise<void>;
  setChatTitle(sessionId: string, title: string): Promise<void>;
  setChatProject(sessionId: string, projectName: string, projectPath?: string | null): Promise<void>;
  resolveWorkspacePath(path: string, root: string): string;
  /** Where the model choice is kept; null where there is no storage. */
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
  clock: Clock;
  /** Runs the callback at the next frame; returns what cancels it. */
  requestFrame(callback: () => void): () => void;
};

// Frames stop while the window is hidden; the timer keeps an answer moving then.
const FRAME_FALLBACK_MS = 100;

export function nextFrame(callback: () => void): () => void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    if (frame !== null) cancelAnimationFrame(frame);
    clearTimeout(timer);
    callback();
  };
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(run) : null;
  const timer = setTimeout(run, FRAME_FALLBACK_MS);
  return () => {
    done = true;
    if (frame !== null) cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
