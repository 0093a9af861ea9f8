// The workbench's own shortcuts, taken in the capture phase so they win over
// every view, the editor included: Ctrl+Shift+O, Ctrl+P, Ctrl+B and Ctrl+,
// (Cmd on a Mac).

import { useEffect } from 'react';
import { useLatest } from './useLatest';

export type ShortcutActions = {
  newConversation: () => void;
  quickOpen: () => void;
  toggleSidebar: () => void;
  openSettings: () => void;
};

export function useGlobalShortcuts(actions: ShortcutActions) {
  const latest = useLatest(actions);
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      const key = (e.key ?? '').toLowerCase();
      const { newConversation, quickOpen, toggleSidebar, openSettings } = latest.current;
      let action: (() => void) | null = null;
      if (e.shiftKey && key === 'o') action = newConversation;
      else if (key === 'p') action = quickOpen;
      else if (key === 'b') action = toggleSidebar;
      else if (key === ',') action = openSettings;
      if (!action) return;
      e.preventDefault();
      e.stopPropagation();
      action();
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, [latest]);
}
