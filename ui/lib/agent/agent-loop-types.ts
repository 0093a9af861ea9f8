// The public face of the chat panel's agent loop: the props it takes, the
// state the view renders and the operations the view calls.

import type { CurrentCard } from '@/lib/agent/approval-replies';
import type { ModelDescriptor } from '@/lib/backend-client';
import type { ThinkingLevel } from '@/lib/chat/stream';
import type { ChatMessage, Skill } from '@/lib/types';

export const MODEL_STORAGE_KEY = 'vexal_ide_model';
export const DEFAULT_THINKING_LEVEL: ThinkingLevel = 'middle';
export const CONTINUE_PROMPT = 'Continue with the next steps.';
export const CONTINUE_AFTER_ERROR_PROMPT = 'Continue with the next steps and proceed with execution.';
export const RETRY_PROMPT = 'Retry previous request.';
export const RUN_PROMPT_EVENT = 'vexal_ide_run_prompt';

export type AgentLoopProps = {
  token: string;
  sessionId: string | null;
  projectName: string | null;
  projectPath: string | null;
  resetKey: number;
  onFileWritten: (path: string) => void;
  onHistorySaved: () => void;
  /**
   * Hears how each context push before a prompt ended: the error when the
   * backend refused it (the skills and tools then do not apply), else null.
   */
  onContextPushed?: (refusal: Error | null) => void;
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
  approveCard(result?: { answers?: ReadonlyMap<string, string> | Record<string, string> }): void;
  /** The current card's secondary action. */
  rejectCard(): void;
  dismissCard(messageIndex: number): void;
};

/** The names of the operations, for handing them out as one object. */
export const ACTION_NAMES = [
  'setInputText',
  'sendMessage',
  'resendMessage',
  'stopGenerating',
  'continueAfterCheckpoint',
  'retryLastTurn',
  'continueAfterError',
  'setSelectedModelId',
  'setThinkingLevel',
  'revertToMessage',
  'resetChat',
  'approveCard',
  'rejectCard',
  'dismissCard',
] as const satisfies readonly (keyof AgentLoopActions)[];

// Fails to compile when an operation is missing from ACTION_NAMES.
type UnlistedAction = Exclude<keyof AgentLoopActions, (typeof ACTION_NAMES)[number]>;
export const ACTION_NAMES_COMPLETE: [UnlistedAction] extends [never] ? true : { missing: UnlistedAction } = true;
