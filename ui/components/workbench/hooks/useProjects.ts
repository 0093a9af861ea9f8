// The workspace root and the recent projects: restored at start (else the
// host's default workspace), kept in local storage, opened, chosen, removed.

import { useCallback, useEffect, useState } from 'react';
import { clearChatHistory, listChatSessions } from '@/lib/chat/history';
import { invoke, isDesktopHost } from '@/lib/native';
import type { ChatSessionSummary, RecentProject } from '@/lib/types';
import { baseName, pickFolder } from '@/lib/workspace-files';
import { lastComponent, projectNameOf } from '@/components/workbench/workbench-model';
import type { Ask } from './usePromptQueue';
import { useLatest } from './useLatest';

export const RECENT_PROJECTS_KEY = 'vexal_recent_projects';
export const ACTIVE_ROOT_KEY = 'vexal_active_root_path';

/** The stored recent list and active root; null when there is no usable list. */
function readStoredProjects(): { recents: RecentProject[]; root: string | null } | null {
  try {
    const raw = window.localStorage.getItem(RECENT_PROJECTS_KEY);
    if (!raw) return null;
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return null;
    // An entry the sidebar could not show is dropped rather than crashing it.
    const recents = parsed.filter(
      (p): p is RecentProject =>
        !!p && typeof p === 'object' && typeof p.path === 'string' && typeof p.name === 'string',
    );
    if (recents.length === 0) return null;
    const active = window.localStorage.getItem(ACTIVE_ROOT_KEY);
    const root = active ? active : recents[0].path || null;
    return { recents, root };
  } catch {
    return null;
  }
}

async function requestDefaultWorkspace(): Promise<string | null> {
  const answer = await invoke<unknown>('get_default_workspace');
  return typeof answer === 'string' && answer !== '' ? answer : null;
}

export function useProjects({
  ask,
  chatSessions,
  refreshChatSessions,
}: {
  ask: Ask;
  chatSessions: ChatSessionSummary[];
  refreshChatSessions: () => Promise<void>;
}) {
  const [rootPath, setRootPath] = useState<string | null>(null);
  const [recentProjects, setRecentProjects] = useState<RecentProject[]>([]);
  const latest = useLatest({ rootPath, recentProjects, chatSessions });

  const selectProject = useCallback(
    (key: string) => {
      const { recentProjects: recents, chatSessions: sessions } = latest.current;
      const recent = recents.find((p) => p.name === key || p.path === key);
      if (recent) {
        setRootPath(recent.path);
        return;
      }
      const summary = sessions.find((s) => s.projectName === key && !!s.projectPath);
      setRootPath(summary?.projectPath ? summary.projectPath : key);
    },
    [latest],
  );

  const removeProject = useCallback(
    async (key: string) => {
      const k = key.trim().toLowerCase();
      const b = lastComponent(key).trim().toLowerCase();
      const matches = (value: string | null | undefined) => {
        const v = (value ?? '').trim().toLowerCase();
        return v !== '' && (v === k || v === b);
      };
      const pathMatches = (path: string | null | undefined) =>
        !!path && (matches(path) || matches(lastComponent(path)));

      let doomed: ChatSessionSummary[] = [];
      try {
        const sessions = await listChatSessions();
        doomed = (Array.isArray(sessions) ? sessions : []).filter(
          (s) => matches(s.projectName) || pathMatches(s.projectPath),
        );
      } catch {
        doomed = [];
      }
      if (doomed.length > 0) {
        const n = doomed.length;
        const choice = await ask({
          title: `Remove project "${baseName(key)}"?`,
          message: `This also deletes ${n} stored conversation${n === 1 ? '' : 's'} of this project. This cannot be undone.`,
          choices: [
            { id: 'cancel', label: 'Cancel' },
            { id: 'remove', label: 'Remove Project', primary: true },
          ],
          cancelId: 'cancel',
        });
        if (choice !== 'remove') return;
      }

      const remaining = latest.current.recentProjects.filter(
        (p) => !(matches(p.name) || matches(p.path) || matches(lastComponent(p.path))),
      );
      setRecentProjects(remaining);
      try {
        window.localStorage.setItem(RECENT_PROJECTS_KEY, JSON.stringify(remaining));
      } catch {
        // The list stays in memory.
      }
      const root = latest.current.rootPath;
      if (root !== null && (matches(root) || matches(lastComponent(root)))) {
        setRootPath(null);
        try {
          window.localStorage.removeItem(ACTIVE_ROOT_KEY);
        } catch {
          // Ignored.
        }
      }
      for (const summary of doomed) {
        try {
          await clearChatHistory(summary.id);
        } catch {
          // Go on with the others.
        }
      }
      void refreshChatSessions();
    },
    [ask, latest, refreshChatSessions],
  );

  const openFolder = useCallback(async () => {
    try {
      const picked = await pickFolder();
      if (picked !== null) setRootPath(picked);
    } catch (err) {
      console.warn('[Workbench] Could not open a folder:', err);
    }
  }, []);

  // Start: the stored root, else the host's default workspace.
  useEffect(() => {
    let cancelled = false;
    const stored = readStoredProjects();
    if (stored) {
      setRecentProjects(stored.recents);
      if (stored.root) setRootPath(stored.root);
    }
    if (!stored?.root && isDesktopHost()) {
      requestDefaultWorkspace().then(
        (path) => {
          if (!cancelled && path) setRootPath(path);
        },
        () => undefined,
      );
    }
    return () => {
      cancelled = true;
    };
  }, []);

  // Each root becomes the active one and moves to the front of the recent list.
  useEffect(() => {
    if (rootPath === null) return;
    try {
      window.localStorage.setItem(ACTIVE_ROOT_KEY, rootPath);
    } catch {
      return;
    }
    const name = lastComponent(rootPath) || rootPath;
    const next = [
      { name, path: rootPath, lastOpened: Date.now() },
      ...latest.current.recentProjects.filter((p) => p.path !== rootPath && p.name !== name),
    ];
    setRecentProjects(next);
    try {
      window.localStorage.setItem(RECENT_PROJECTS_KEY, JSON.stringify(next));
    } catch {
      // The list stays in memory.
    }
  }, [rootPath, latest]);

  return {
    rootPath,
    setRootPath,
    projectName: projectNameOf(rootPath),
    recentProjects,
    selectProject,
    removeProject,
    openFolder,
  };
}
