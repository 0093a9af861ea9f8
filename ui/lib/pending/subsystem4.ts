// Stand-ins for the chat-history functions of the page. Each has the exact
// name and type of the function it stands for; the real chat-store module
// replaces this file. Like the real ones they never reject.

export type ChatSessionSummary = {
  id: string;
  title: string;
  projectName: string | null;
  projectPath: string | null;
  updatedAtMs: number;
};

export async function listChatSessions(): Promise<ChatSessionSummary[]> {
  return [];
}

export async function clearChatHistory(_sessionId: string): Promise<void> {}

export async function setChatProject(
  _sessionId: string,
  _projectName: string,
  _projectPath?: string | null,
): Promise<void> {}
