// Reading stored messages defensively: a list on disk is opaque JSON, so a
// record may lack a field or hold one of another type.

import type { ChatMessage } from '@/lib/types';

/** The text of a message; a content that is not a string reads as "". */
export function contentOf(message: unknown): string {
  if (!message || typeof message !== 'object') return '';
  const content = (message as { content?: unknown }).content;
  return typeof content === 'string' ? content : '';
}

/** Whether a value is a JSON object (not null, not a list). */
export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The largest numeric createdAt of a list; -Infinity when it has none. */
export function latestCreatedAt(messages: readonly unknown[]): number {
  let latest = Number.NEGATIVE_INFINITY;
  for (const m of messages) {
    const t = isPlainObject(m) ? m.createdAt : undefined;
    if (typeof t === 'number' && Number.isFinite(t) && t > latest) latest = t;
  }
  return latest;
}

/** Index of the last answer the user sees (an assistant message that is not hidden), or -1. */
export function lastAnswerIndex(messages: readonly ChatMessage[]): number {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m && m.role === 'assistant' && m.internal !== true) return i;
  }
  return -1;
}
