// Pure parts of the workbench: project names from paths, the path form that
// matches tabs, the session context sent to the backend, the account fields.

import type { ProjectContext } from '@/lib/backend-client';
import type { IdeSession } from '@/lib/ide-session';
import type { ToolDescriptor } from '@/lib/types';

/** Text after the last "/" or "\" (empty when the path ends with one). */
export function lastComponent(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}

export function projectNameOf(root: string | null): string | null {
  return root === null ? null : lastComponent(root);
}

function isWindowsPlatform(): boolean {
  if (typeof navigator === 'undefined') return false;
  return /^win/i.test(navigator.platform ?? '') || /windows/i.test(navigator.userAgent ?? '');
}

/** Path form used to match a written file with its tabs. */
export function normalisePath(path: string): string {
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '');
  return isWindowsPlatform() ? p.toLowerCase() : p;
}

/** A session context with every absent member left out of the JSON. */
export function projectContext(parts: {
  projectName?: string | null;
  projectPath?: string | null;
  skillsPrompt?: string;
  tools?: ToolDescriptor[];
}): ProjectContext {
  const ctx: ProjectContext = {};
  if (parts.projectName != null) ctx.projectName = parts.projectName;
  if (parts.projectPath != null) ctx.projectPath = parts.projectPath;
  if (parts.skillsPrompt !== undefined) ctx.skillsPrompt = parts.skillsPrompt;
  if (parts.tools !== undefined) ctx.tools = parts.tools;
  return ctx;
}

export function userField(session: IdeSession | null | undefined, key: 'email' | 'plan'): string | undefined {
  const user = session?.user;
  if (!user || typeof user !== 'object') return undefined;
  const value = (user as Record<string, unknown>)[key];
  return typeof value === 'string' ? value : undefined;
}
