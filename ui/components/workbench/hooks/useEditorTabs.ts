// The editor's tabs: opened from disk once per path, edited, saved (and the
// saved text pushed to the backend session), closed with a question when
// unsaved, and reloaded when an agent wrote the file.

import { useCallback, useState } from 'react';
import { resolveWorkspacePath } from '@/lib/agent/tools/paths';
import { pushSessionContext } from '@/lib/backend-client';
import type { IdeSession } from '@/lib/ide-session';
import type { EditorTab } from '@/lib/types';
import { baseName, readTextFile, writeTextFile } from '@/lib/workspace-files';
import { normalisePath } from '@/components/workbench/workbench-model';
import type { Ask } from './usePromptQueue';
import { useLatest } from './useLatest';

export function useEditorTabs({
  ask,
  session,
  sessionId,
  rootPath,
}: {
  ask: Ask;
  session: IdeSession | null | undefined;
  sessionId: string | null;
  rootPath: string | null;
}) {
  const [tabs, setTabs] = useState<EditorTab[]>([]);
  const [activePath, setActivePath] = useState<string | null>(null);
  const latest = useLatest({ session, sessionId, rootPath, tabs, activePath });

  const openFile = useCallback(
    async (path: string) => {
      if (latest.current.tabs.some((t) => t.path === path)) {
        setActivePath(path);
        return;
      }
      let text: string;
      try {
        text = await readTextFile(path);
      } catch (err) {
        console.error('Failed to read file:', err);
        return;
      }
      // A second open of the same path may have answered first.
      setTabs((prev) => (prev.some((t) => t.path === path) ? prev : [...prev, { path, content: text, dirty: false }]));
      setActivePath(path);
    },
    [latest],
  );

  const updateTabContent = useCallback((path: string, text: string) => {
    setTabs((prev) => prev.map((t) => (t.path === path ? { ...t, content: text, dirty: true } : t)));
  }, []);

  /** Saves the tab; true when its text is on disk and nothing was typed since. */
  const saveTab = useCallback(
    async (path: string): Promise<boolean> => {
      const tab = latest.current.tabs.find((t) => t.path === path);
      if (!tab) return false;
      const content = tab.content;
      try {
        await writeTextFile(path, content);
      } catch (err) {
        console.error('Failed to save file:', err);
        return false;
      }
      // Text typed while the write ran was not written: that tab stays dirty.
      setTabs((prev) => prev.map((t) => (t.path === path && t.content === content ? { ...t, dirty: false } : t)));
      const { session: current, sessionId: id } = latest.current;
      if (current && id) {
        try {
          await pushSessionContext(current.token, id, { files: { [path]: content } });
        } catch (err) {
          console.error('Failed to save file:', err);
        }
      }
      const after = latest.current.tabs.find((t) => t.path === path);
      return !after || after.content === content;
    },
    [latest],
  );

  const saveFile = useCallback(
    async (path: string) => {
      await saveTab(path);
    },
    [saveTab],
  );

  const removeTab = useCallback(
    (path: string) => {
      const before = latest.current.tabs;
      const index = before.findIndex((t) => t.path === path);
      if (index < 0) return;
      const after = before.filter((t) => t.path !== path);
      setTabs((prev) => prev.filter((t) => t.path !== path));
      if (latest.current.activePath === path) {
        setActivePath(after[index]?.path ?? after[index - 1]?.path ?? null);
      }
    },
    [latest],
  );

  const closeTab = useCallback(
    async (path: string) => {
      const tab = latest.current.tabs.find((t) => t.path === path);
      if (!tab) return;
      if (tab.dirty) {
        const choice = await ask({
          title: `Save changes to "${baseName(path)}"?`,
          message: 'Your changes will be lost if you close this tab without saving.',
          choices: [
            { id: 'cancel', label: 'Cancel' },
            { id: 'discard', label: "Don't Save" },
            { id: 'save', label: 'Save', primary: true },
          ],
          cancelId: 'cancel',
        });
        if (choice === 'cancel') return;
        if (choice === 'save' && !(await saveTab(path))) return;
      }
      removeTab(path);
    },
    [ask, latest, removeTab, saveTab],
  );

  const reloadWrittenFile = useCallback(
    async (path: string) => {
      const { session: current, sessionId: id, rootPath: root } = latest.current;
      if (!current || !id) return;
      try {
        // The agent gives the path as the model wrote it, often relative.
        const resolved = resolveWorkspacePath(path, root ?? '');
        const text = await readTextFile(resolved);
        const key = normalisePath(resolved);
        const same = (t: EditorTab) => normalisePath(t.path) === key;
        setTabs((prev) => prev.map((t) => (same(t) && !t.dirty ? { ...t, content: text, dirty: false } : t)));
        const dirty = latest.current.tabs.filter((t) => same(t) && t.dirty);
        const decision =
          dirty.length > 0
            ? ask({
                title: `"${baseName(resolved)}" was changed by the agent`,
                message:
                  'This file has unsaved edits here. Replace them with the new content from disk, or keep your edits?',
                choices: [
                  { id: 'keep', label: 'Keep My Edits' },
                  { id: 'replace', label: 'Replace', primary: true },
                ],
                cancelId: 'keep',
              })
            : null;
        const push = pushSessionContext(current.token, id, { files: { [resolved]: text } });
        if (decision && (await decision) === 'replace') {
          setTabs((prev) => prev.map((t) => (same(t) ? { ...t, content: text, dirty: false } : t)));
        }
        await push;
      } catch {
        // Silently: the tab keeps its text.
      }
    },
    [ask, latest],
  );

  return { tabs, activePath, setActivePath, openFile, updateTabContent, saveFile, closeTab, reloadWrittenFile };
}
