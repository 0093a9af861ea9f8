// How the sidebar groups the stored conversations by project: known projects
// first, then the current one; a conversation goes to the first group whose
// folder, name or folder name matches its own.

import type { ChatSessionSummary, RecentProject } from '@/lib/types';

/** A recent project as the sidebar needs it. */
export type KnownProject = Pick<RecentProject, 'name' | 'path'>;

export type ProjectGroup = {
  key: string;
  name: string;
  path?: string;
  items: ChatSessionSummary[];
};

/** "\" as "/", no trailing "/", lower case; "" for no path. */
export function normalizeProjectPath(path: string | null | undefined): string {
  if (!path) return '';
  return path.replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();
}

/** The last component of a path ("" for no path). */
export function projectBaseName(path: string | null | undefined): string {
  if (!path) return '';
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '');
  return p.slice(p.lastIndexOf('/') + 1);
}

export function findProjectGroup(
  groups: ProjectGroup[],
  name: string | null | undefined,
  path: string | null | undefined,
): ProjectGroup | undefined {
  const P = normalizeProjectPath(path);
  const N = (name ?? '').trim().toLowerCase();
  const B = projectBaseName(path).toLowerCase();
  return groups.find((g) => {
    const groupName = g.name.toLowerCase();
    const groupBase = projectBaseName(g.path).toLowerCase();
    if (P !== '' && g.path && normalizeProjectPath(g.path) === P) return true;
    if (N !== '' && (groupName === N || groupBase === N)) return true;
    return B !== '' && (groupName === B || groupBase === B);
  });
}

/** The conversations whose title, project name or folder holds the query. */
export function filterSessions(sessions: ChatSessionSummary[], search: string): ChatSessionSummary[] {
  const q = search.trim().toLowerCase();
  if (q === '') return sessions;
  const holds = (v: unknown) => typeof v === 'string' && v.toLowerCase().includes(q);
  return sessions.filter((s) => holds(s.title) || holds(s.projectName) || holds(s.projectPath));
}

export function groupSessionsByProject(
  knownProjects: KnownProject[],
  projectName: string | null,
  sessions: ChatSessionSummary[],
): ProjectGroup[] {
  const groups: ProjectGroup[] = [];
  for (const p of knownProjects) {
    if (!p.path && !p.name) continue;
    if (findProjectGroup(groups, p.name, p.path)) continue;
    groups.push({ key: p.path || p.name, name: p.name || projectBaseName(p.path), path: p.path, items: [] });
  }
  if (projectName && !findProjectGroup(groups, projectName, null)) {
    groups.push({ key: projectName, name: projectName, items: [] });
  }
  for (const s of sessions) {
    const group = findProjectGroup(groups, s.projectName, s.projectPath);
    if (!group) continue;
    group.items.push(s);
    if (!group.path && s.projectPath) group.path = s.projectPath;
  }
  for (const g of groups) {
    // Array sort is stable: equal times keep their order.
    g.items.sort((a, b) => (Number(b.updatedAtMs) || 0) - (Number(a.updatedAtMs) || 0));
  }
  return groups;
}

/** The current project's group: same name, or a folder whose last component is the name. */
export function isCurrentProject(group: ProjectGroup, projectName: string | null): boolean {
  if (!projectName) return false;
  if (group.name.toLowerCase() === projectName.toLowerCase()) return true;
  if (!group.path) return false;
  const path = normalizeProjectPath(group.path);
  const name = normalizeProjectPath(projectName);
  return name !== '' && (path === name || path.endsWith(`/${name}`));
}

/** Age of a conversation as the list shows it: "now", "5m", "3h", "2d", "4mo" ("" for none). */
export function formatRelativeTime(updatedAtMs: number | null | undefined, now = Date.now()): string {
  if (!updatedAtMs) return '';
  const minutes = Math.floor((now - updatedAtMs) / 60000);
  if (minutes < 1) return 'now';
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days}d`;
  return `${Math.floor(days / 30)}mo`;
}
