// The editor's tabs: opened from disk once per path, edited, saved (and the
// saved text pushed to the backend session), closed with a question when
// unsaved, and reloaded when an agent wrote the file. A file that is not UTF-8
// text opens read-only and is never written; a failed save keeps the tab
// unsaved and says why on the tab.

import { useCallback, useRef, useState } from 'react';
import { resolveWorkspacePath } from '@/lib/agent/tools/paths';
import { pushSessionContext } from '@/lib/backend-client';
import type { IdeSession } from '@/lib/ide-session';
import type { EditorTab } from '@/lib/types';
import { type EditorFile, readEditorFile, writeEditorFile } from '@/lib/editor-files';
import { toMessage } from '@/lib/errors';
import { baseName } from '@/lib/workspace-files';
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
  // Saves under way: a close of the window waits for them.
  const saves = useRef(new Set<Promise<unknown>>());
  const [savesInFlight, setSavesInFlight] = useState(0);
  const latest = useLatest({ session, sessionId, rootPath, tabs, activePath });

  const openFile = useCallback(
    async (path: string) => {
      if (latest.current.tabs.some((t) => t.path === path)) {
        setActivePath(path);
        return;
      }
      let file: EditorFile;
      try {
        file = await readEditorFile(path);
      } catch (err) {
        console.error('Failed to read file:', err);
        return;
      }
      const tab: EditorTab = { path, ...fromFile(file), dirty: false };
      // A second open of the same path may have answered first.
      setTabs((prev) => (prev.some((t) => t.path === path) ? prev : [...prev, tab]));
      setActivePath(path);
    },
    [latest],
  );

  const updateTabContent = useCallback((path: string, text: string) => {
    setTabs((prev) => prev.map((t) => (t.path === path ? { ...t, content: text, dirty: true } : t)));
  }, []);

  const setSaveError = useCallback((path: string, saveError: string | null) => {
    setTabs((prev) => prev.map((t) => (t.path === path ? { ...t, saveError } : t)));
  }, []);

  // Counts the write until it ends, so a close can wait for it.
  const track = useCallback(<T>(work: Promise<T>): Promise<T> => {
    saves.current.add(work);
    setSavesInFlight(saves.current.size);
    const done = () => {
      saves.current.delete(work);
      setSavesInFlight(saves.current.size);
    };
    work.then(done, done);
    return work;
  }, []);

  /** Saves the tab; true when its text is on disk and nothing was typed since. */
  const saveTab = useCallback(
    async (path: string): Promise<boolean> => {
      const tab = latest.current.tabs.find((t) => t.path === path);
      if (!tab) return false;
      if (tab.notice) {
        setSaveError(path, `"${baseName(path)}" was not saved: ${READ_ONLY_REASON}`);
        return false;
      }
      const content = tab.content;
      // The file already holds this text: writing it again could only change it.
      if (content === tab.saved) {
        setTabs((prev) =>
          prev.map((t) => (t.path === path && t.content === content ? { ...t, dirty: false, saveError: null } : t)),
        );
        return true;
      }
      try {
        await track(writeEditorFile(path, content, tab.bom === true));
      } catch (err) {
        console.error('Failed to save file:', err);
        setSaveError(path, `"${baseName(path)}" was not saved: ${toMessage(err, 'the write failed')}`);
        return false;
      }
      // Text typed while the write ran was not written: that tab stays dirty.
      setTabs((prev) =>
        prev.map((t) =>
          t.path !== path
            ? t
            : t.content === content
              ? { ...t, dirty: false, saved: content, saveError: null }
              : { ...t, saved: content, saveError: null },
        ),
      );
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
    [latest, setSaveError, track],
  );

  const saveFile = useCallback(
    async (path: string) => {
      await saveTab(path);
    },
    [saveTab],
  );

  const dismissSaveError = useCallback((path: string) => setSaveError(path, null), [setSaveError]);

  /** Saves every tab with unsaved edits; true when all of them were saved. */
  const saveAll = useCallback(async (): Promise<boolean> => {
    let all = true;
    for (const tab of latest.current.tabs.filter((t) => t.dirty)) {
      if (!(await saveTab(tab.path))) all = false;
    }
    return all;
  }, [latest, saveTab]);

  /** Waits for the saves under way, at most `ms` milliseconds; true when none is left. */
  const waitForSaves = useCallback(async (ms: number): Promise<boolean> => {
    const pending = [...saves.current].map((p) => p.catch(() => undefined));
    if (pending.length === 0) return true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<false>((resolve) => {
      timer = setTimeout(() => resolve(false), ms);
    });
    const all = Promise.all(pending).then(() => true);
    const result = await Promise.race([all, limit]);
    clearTimeout(timer);
    return result && saves.current.size === 0;
  }, []);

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
        const file = await readEditorFile(resolved);
        const text = file.text;
        const key = normalisePath(resolved);
        const same = (t: EditorTab) => normalisePath(t.path) === key;
        const reloaded = (t: EditorTab): EditorTab => ({ ...t, ...fromFile(file), dirty: false });
        setTabs((prev) => prev.map((t) => (same(t) && !t.dirty ? reloaded(t) : t)));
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
          setTabs((prev) => prev.map((t) => (same(t) ? reloaded(t) : t)));
        }
        await push;
      } catch {
        // Silently: the tab keeps its text.
      }
    },
    [ask, latest],
  );

  return {
    tabs,
    activePath,
    setActivePath,
    openFile,
    updateTabContent,
    saveFile,
    saveAll,
    savesInFlight,
    waitForSaves,
    dismissSaveError,
    closeTab,
    reloadWrittenFile,
  };
}

const READ_ONLY_REASON = 'it is not UTF-8 text, and saving it from here would change its bytes.';

/** A tab's fields from the file as read. */
function fromFile(file: EditorFile): Pick<EditorTab, 'content' | 'saved' | 'bom' | 'notice' | 'saveError'> {
  return { content: file.text, saved: file.text, bom: file.bom, notice: file.notice, saveError: null };
}
