// Records that several parts of the page share: conversations and their
// messages, tool calls, MCP servers and skills, projects and editor tabs.
// Types only; the modules that own each record hold its logic.

// --- conversations ----------------------------------------------------------

/** One stored conversation as the session list describes it, newest first. */
export type ChatSessionSummary = {
  id: string;
  title: string;
  projectName: string | null;
  projectPath: string | null;
  updatedAtMs: number;
};

/** One tool call as the tag parser reads it from an answer. */
export type ToolCallRequest = { tool: string; args: unknown };

/** The tool call an assistant message requested, as the chat shows it. */
export type ToolCallInfo = {
  tool: string;
  args: unknown;
  status: 'running' | 'done' | 'failed';
  error?: string;
};

/**
 * The one message record of the page: kept in the chat, sent to the backend
 * as {role, content}, stored natively as opaque JSON. Hidden tool results are
 * user messages with `internal` set.
 */
export type ChatMessage = {
  role: 'user' | 'assistant';
  content: string;
  toolCall?: ToolCallInfo;
  internal?: true;
  error?: string;
  createdAt: number;
};

// --- tools, MCP servers, skills ----------------------------------------------

export type ToolDescriptor = {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
  serverId: string;
  serverName: string;
};

export type McpServer = {
  id: string;
  name: string;
  type: 'stdio' | 'http';
  command: string;
  args: string[];
  url: string;
  enabled: boolean;
  running: boolean;
  toolCount: number;
  /** The bridge's state of the server ("starting", "ready", "failed", "stopped"), when it reports one. */
  status?: string;
  /** Why the server last failed, as the bridge reports it. */
  lastError?: string | null;
};

/** What adding a server sends; members that do not apply are left out. */
export type McpServerConfig = {
  name: string;
  type: 'stdio' | 'http';
  command?: string;
  args?: string[];
  url?: string;
};

export type McpServerPreset = {
  id: string;
  name: string;
  icon: string;
  tag: string;
  description: string;
  kind: 'stdio' | 'http';
  /** For "stdio": the program the bridge starts, and its arguments. */
  command?: string;
  args?: string[];
  /** For "http": the address of the running server. */
  url?: string;
  popular?: boolean;
};

/** The custom server form of the MCP tab, as typed. */
export type CustomServerForm = {
  name: string;
  kind: 'stdio' | 'http';
  command: string;
  args: string;
  url: string;
};

export type Skill = {
  id: string;
  name: string;
  description: string;
  version: string;
  author: string;
  sourceUrl: string;
  enabled: boolean;
  isBuiltin: boolean;
  category: string;
  icon: string;
  promptContent: string;
};

// --- workbench ----------------------------------------------------------------

export type RecentProject = { name: string; path: string; lastOpened: number };

export type EditorTab = {
  path: string;
  content: string;
  dirty: boolean;
  /** The text as last read or written: a save of this very text writes nothing. */
  saved?: string;
  /** The file began with a UTF-8 byte-order mark; a save keeps it. */
  bom?: boolean;
  /** Why the file is read-only (not UTF-8 text); such a tab is never written. */
  notice?: string | null;
  /** Why the last save failed; cleared by the next one that succeeds. */
  saveError?: string | null;
};
