// Evaluates the editor's engine ahead of the first file opened: a moment after
// the workbench shows, at the first idle period of the page, so the 3.7 MB
// script is not evaluated at the click that opens a file.

import { useEffect } from 'react';
import { prepareEditorEngine } from '@/components/workbench/editor-engine';

/** After the workbench shows, the warm-up waits this long and then for the page to be idle. */
export const EDITOR_WARM_UP_DELAY_MS = 1500;
/** Longest wait for an idle period; the engine is evaluated then anyway. */
export const EDITOR_WARM_UP_IDLE_LIMIT_MS = 5000;

type IdleWindow = Window & {
  requestIdleCallback?: (run: () => void, options?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

export function useEditorWarmUp(shown: boolean, prepare: () => Promise<void> = prepareEditorEngine): void {
  useEffect(() => {
    if (!shown) return;
    const w = window as IdleWindow;
    let idle: number | null = null;
    const run = () => {
      idle = null;
      // A failure shows when the first editor loads the engine itself.
      prepare().catch(() => undefined);
    };
    const timer = setTimeout(() => {
      if (w.requestIdleCallback) idle = w.requestIdleCallback(run, { timeout: EDITOR_WARM_UP_IDLE_LIMIT_MS });
      else run();
    }, EDITOR_WARM_UP_DELAY_MS);
    return () => {
      clearTimeout(timer);
      if (idle !== null) w.cancelIdleCallback?.(idle);
    };
  }, [shown, prepare]);
}
