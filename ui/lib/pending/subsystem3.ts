// The sign-in, account and backend-client functions of the page, gathered under
// the names the workbench imports. The real modules live in lib/ide-session,
// lib/backend-client and lib/backend-nodes; importers can switch to them
// directly and this file can then go.

export {
  clearIdeSession,
  type IdeSession,
  type IdeUser,
  loadIdeSession,
  saveIdeSession,
} from '@/lib/ide-session';
export {
  createChatSession,
  type CreateChatSessionResult,
  fetchQuota,
  type FilesContext,
  type ProjectContext,
  pushSessionContext,
  type QuotaWindow,
  type SessionContext,
  type UsageQuota,
} from '@/lib/backend-client';
export {
  type BackendNode,
  type BackendSummary,
  fetchBackendNodes,
  getBackendSummary,
  type PingResult,
  pingBackendNode,
} from '@/lib/backend-nodes';
