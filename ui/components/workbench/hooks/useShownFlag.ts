// A shown/hidden flag held outside React's state: the view that shows it reads
// it, and nothing else renders when it flips. Opening the quick-open palette
// through a workbench state rendered the whole workbench (title bar, sidebar,
// editor, chat) before the dialog existed, 12-20 ms of the key's frame.

import { useState, useSyncExternalStore } from 'react';

export type ShownFlag = {
  isShown: () => boolean;
  show: () => void;
  hide: () => void;
  subscribe: (listener: () => void) => () => void;
};

export function createShownFlag(): ShownFlag {
  let shown = false;
  const listeners = new Set<() => void>();
  const set = (next: boolean) => {
    if (shown === next) return;
    shown = next;
    for (const listener of [...listeners]) listener();
  };
  return {
    isShown: () => shown,
    show: () => set(true),
    hide: () => set(false),
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** A flag that lives as long as the component that made it; its callbacks never change. */
export function useShownFlagOwner(): ShownFlag {
  const [flag] = useState(createShownFlag);
  return flag;
}

/** The flag's value, rendering the caller (only) when it flips. */
export function useShown(flag: ShownFlag): boolean {
  return useSyncExternalStore(flag.subscribe, flag.isShown, flag.isShown);
}
