// Evaluates the editor's engine ahead of the first file opened: a moment after
// the workbench shows, at the first idle moment of the page (lib/idle), so the
// 3.7 MB script is not evaluated at the click that opens a file.

import { useEffect } from 'react';
import { prepareEditorEngine } from '@/components/workbench/editor-engine';
import { whenIdle } from '@/lib/idle';

/** After the workbench shows, the warm-up waits this long and then for the page to be idle. */
export const EDITOR_WARM_UP_DELAY_MS = 1500;
/** Longest wait for an idle period; the engine is evaluated then anyway. */
export const EDITOR_WARM_UP_IDLE_LIMIT_MS = 5000;

export function useEditorWarmUp(shown: boolean, prepare: () => Promise<void> = prepareEditorEngine): void {
  useEffect(() => {
    if (!shown) return;
    let cancel: () => void = () => undefined;
    const timer = setTimeout(() => {
      // A failure shows when the first editor loads the engine itself.
      cancel = whenIdle(() => void prepare().catch(() => undefined), EDITOR_WARM_UP_IDLE_LIMIT_MS);
    }, EDITOR_WARM_UP_DELAY_MS);
    return () => {
      clearTimeout(timer);
      cancel();
    };
  }, [shown, prepare]);
}
