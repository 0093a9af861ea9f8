// Closing the window with unsaved edits asks first, as closing a tab does.
// While a tab holds unsaved edits or a save is under way, the page asks the
// host to hold a close (its own close button, Alt+F4, the window manager) and
// tell the page instead. The page then waits a bounded time for the saves
// already started, asks about what is still unsaved, and closes for real.

import { useCallback, useEffect, useRef } from 'react';
import { invoke, isDesktopHost, listen } from '@/lib/native';
import type { EditorTab } from '@/lib/types';
import { baseName } from '@/lib/workspace-files';
import { closeWindow } from '@/components/workbench/window-ops';
import type { Ask } from './usePromptQueue';
import { useLatest } from './useLatest';

export const CLOSE_REQUESTED_EVENT = 'window://close-requested';
/** How long a close waits for saves already under way. */
export const CLOSE_WAIT_MS = 5000;

async function setCloseGuard(enabled: boolean): Promise<void> {
  if (!isDesktopHost()) return;
  try {
    await invoke('set_close_guard', { enabled });
  } catch (err) {
    console.warn('[IDE Window] close guard not set:', err);
  }
}

export function useWindowClose({
  tabs,
  savesInFlight,
  waitForSaves,
  saveAll,
  ask,
}: {
  tabs: EditorTab[];
  savesInFlight: number;
  waitForSaves: (ms: number) => Promise<boolean>;
  saveAll: () => Promise<boolean>;
  ask: Ask;
}) {
  const latest = useLatest({ tabs, waitForSaves, saveAll, ask });
  const closing = useRef(false);
  const guarded = savesInFlight > 0 || tabs.some((t) => t.dirty);

  useEffect(() => {
    void setCloseGuard(guarded);
  }, [guarded]);
  // Gone with the workbench (signed out, a render failure): a close is a close again.
  useEffect(() => () => void setCloseGuard(false), []);

  const onCloseRequested = useCallback(async () => {
    if (closing.current) return;
    closing.current = true;
    try {
      await latest.current.waitForSaves(CLOSE_WAIT_MS);
      const unsaved = latest.current.tabs.filter((t) => t.dirty);
      if (unsaved.length > 0) {
        const choice = await latest.current.ask({
          title:
            unsaved.length === 1
              ? `Save changes to "${baseName(unsaved[0].path)}"?`
              : `Save changes to ${unsaved.length} files?`,
          message: 'Your changes will be lost if you close the window without saving.',
          choices: [
            { id: 'cancel', label: 'Cancel' },
            { id: 'discard', label: "Don't Save" },
            { id: 'save', label: 'Save All', primary: true },
          ],
          cancelId: 'cancel',
        });
        if (choice === 'cancel') return;
        // A save that failed says why on its tab; the window stays.
        if (choice === 'save' && !(await latest.current.saveAll())) return;
      }
      await setCloseGuard(false);
      await closeWindow();
    } finally {
      closing.current = false;
    }
  }, [latest]);

  useEffect(() => {
    if (!isDesktopHost()) return;
    let stop: (() => void) | null = null;
    let gone = false;
    listen(CLOSE_REQUESTED_EVENT, () => void onCloseRequested())
      .then((unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      })
      .catch((err) => console.warn('[IDE Window] close requests not heard:', err));
    return () => {
      gone = true;
      stop?.();
    };
  }, [onCloseRequested]);
}
