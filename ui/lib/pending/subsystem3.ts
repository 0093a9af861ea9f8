// Stand-ins for the sign-in, account and backend-client functions of the page.
// Each has the exact name and type of the function it stands for; the real
// modules (session store, backend client, backend nodes) replace this file,
// and their importers switch to them. Until then every call behaves as
// "nobody signed in, backend not reachable".

import type { ToolDescriptor } from './subsystem5';

/** The signed-in user as the backend sends it; the page reads email and plan. */
export type IdeUser = { email?: string; plan?: string; [key: string]: unknown } | null;

export type IdeSession = { token: string; user: IdeUser };

/** What the page pushes to a backend IDE session; absent members are not sent. */
export type ProjectContext = { projectName?: string; projectPath?: string; skillsPrompt?: string; tools?: ToolDescriptor[] };
export type FilesContext = { files: Record<string, string> };
export type SessionContext = ProjectContext | FilesContext;

export type CreateChatSessionResult = { session: { id: string; [key: string]: unknown }; [key: string]: unknown };

export type BackendSummary = { isAuto: boolean; url: string; label: string; region: string };

export type BackendNode = {
  id: string;
  url: string;
  region: string;
  label: string;
  status: string;
  lastChecked: unknown;
  latency: number | null;
};

export type PingResult = { latency: number | null; ok: boolean; error?: string };

export type QuotaWindow = {
  used: number;
  limit: number | null;
  remaining: number | null;
  unlimited: boolean;
  resetsAt: string;
  resetsInSeconds: number;
};

export type UsageQuota = {
  plan: string;
  planLabel: string;
  isAdmin: boolean;
  fiveHour: QuotaWindow;
  weekly: QuotaWindow;
};

const NOT_AVAILABLE = 'backend client not available in this build yet';

/** Never rejects; resolves null (nobody signed in). */
export async function loadIdeSession(): Promise<IdeSession | null> {
  return null;
}

/** Never rejects. */
export async function clearIdeSession(): Promise<void> {}

export async function createChatSession(_token: string, _ctx: ProjectContext): Promise<CreateChatSessionResult> {
  throw new Error(NOT_AVAILABLE);
}

export async function pushSessionContext(_token: string, _sessionId: string, _ctx: SessionContext): Promise<void> {
  throw new Error(NOT_AVAILABLE);
}

/** Never throws; the automatic choice. */
export function getBackendSummary(): BackendSummary {
  return { isAuto: true, url: '', label: 'Auto (Edge)', region: 'auto' };
}

/** Never rejects. */
export async function fetchBackendNodes(): Promise<{ nodes: BackendNode[]; defaultOrigin: string }> {
  return { nodes: [], defaultOrigin: '' };
}

/** Never rejects. */
export async function pingBackendNode(_url: string, _ms = 6000): Promise<PingResult> {
  return { latency: null, ok: false, error: 'Offline' };
}

/** Never rejects. */
export async function fetchQuota(_token: string): Promise<UsageQuota | null> {
  return null;
}
