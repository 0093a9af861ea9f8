// What an answered approval card sends back to the model, and which card is
// current. Pure functions; the agent loop runs them.

import {
  type ApprovalCardSpec,
  type ApprovalQuestion,
  DEFAULT_COMMAND_CWD,
  parseApprovalCard,
} from '@/lib/agent/approval-tags';
import { contentOf, lastAnswerIndex } from '@/lib/chat/messages';
import type { ChatMessage } from '@/lib/types';

export const PLAN_APPROVED_PROMPT = 'Plan approved. Please proceed with execution.';
export const PLAN_CHANGE_PREFIX = 'I would like to modify the plan: ';
export const COMMAND_FAILED = 'Failed to execute command';

/** The card of the last answer, with where it stands. */
export type CurrentCard = {
  /** Index of the answer in `messages`. */
  messageIndex: number;
  spec: ApprovalCardSpec;
  /**
   * Whether a plan card may approve itself when its countdown ends: only for
   * an answer this panel streamed, never for one loaded from a stored
   * conversation, whose plan would otherwise start running unasked.
   */
  autoApprove: boolean;
};

/** "Answers:" and one line per answer, in the order the answers were given. */
export function answersText(
  questions: readonly ApprovalQuestion[],
  answers: ReadonlyMap<string, string> | Record<string, string>,
): string {
  // A Map keeps the order the answers were given in, also for ids like "2" and "1".
  const entries = answers instanceof Map ? [...answers.entries()] : Object.entries(answers);
  const lines = entries.map(([id, answer]) => {
    const question = questions.find((q) => q.id === id);
    return `- ${question ? question.prompt : id}: ${answer}`;
  });
  return `Answers:\n${lines.join('\n')}`;
}

/** The message that reports an approved command's result. */
export function commandResultText(result: unknown): string {
  const text = typeof result === 'string' ? result : String(JSON.stringify(result, null, 2));
  return `[Command Result]:\n\`\`\`\n${text}\n\`\`\``;
}

/**
 * The working directory to run an approved command in: the one the tag
 * named, so the command runs where the card says; none when the card shows
 * a default (the executor then uses the project folder).
 */
export function commandCwd(spec: { cwd: string }, projectPath: string | null | undefined): string | null {
  const shownByDefault = projectPath ? projectPath : DEFAULT_COMMAND_CWD;
  return spec.cwd !== shownByDefault ? spec.cwd : null;
}

type CardCache = { message: ChatMessage; projectPath: string; spec: ApprovalCardSpec | null; card: CurrentCard | null };

/**
 * Finds the current card. The parse is kept while the answer and the project
 * stay the same, so the card's spec (and its random step ids) stays stable
 * across renders.
 */
export function createCardFinder() {
  let cache: CardCache | null = null;
  return (
    messages: readonly ChatMessage[],
    dismissed: ReadonlySet<number>,
    projectPath: string | null | undefined,
    liveAnswerIndex: number,
  ): CurrentCard | null => {
    const index = lastAnswerIndex(messages);
    if (index < 0 || dismissed.has(index)) return null;
    const message = messages[index];
    const path = projectPath ?? '';
    if (!cache || cache.message !== message || cache.projectPath !== path) {
      cache = {
        message,
        projectPath: path,
        spec: parseApprovalCard(contentOf(message), path || undefined),
        card: null,
      };
    }
    if (!cache.spec) return null;
    const autoApprove = index === liveAnswerIndex;
    if (!cache.card || cache.card.messageIndex !== index || cache.card.autoApprove !== autoApprove) {
      cache.card = { messageIndex: index, spec: cache.spec, autoApprove };
    }
    return cache.card;
  };
}
