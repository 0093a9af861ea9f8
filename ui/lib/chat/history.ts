// pending: stand-in for the page chat store; same names and types, bodies replaced when the store lands.
// Like the real functions these never reject.

import type { ChatSessionSummary } from '@/lib/types';

export async function listChatSessions(): Promise<ChatSessionSummary[]> {
  return [];
}

export async function clearChatHistory(_sessionId: string): Promise<void> {}

export async function setChatProject(
  _sessionId: string,
  _projectName: string,
  _projectPath?: string | null,
): Promise<void> {}
