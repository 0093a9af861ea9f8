'use client';

// Whether an element of the chat's list is in or near the view. Highlighting a
// block costs more than drawing its plain text, and an opened conversation
// holds many blocks the user never scrolls to: a block in the list is
// highlighted once it comes near the view (plain text of the same size until
// then). One observer per list serves all its blocks.

import { createContext, useContext, useEffect, useState } from 'react';

/**
 * The scrolling list the blocks below it are watched in, as a ref (mounted by
 * the time the blocks' effects run; the list renders nothing again for it):
 * undefined outside a list, where everything counts as near.
 */
export const NearViewRoot = createContext<{ readonly current: HTMLElement | null } | undefined>(undefined);

/**
 * The blocks below are in or next to the view when they mount (the end of a
 * conversation just opened): highlighted in the same render, not drawn plain
 * and then drawn again a frame later.
 */
export const NearAtMount = createContext(false);

// How far outside the view (in pixels) a block counts as near.
const NEAR_VIEW = '600px 0px';

type Watcher = { io: IntersectionObserver; calls: Map<Element, () => void> };
const watchers = new WeakMap<HTMLElement, Watcher>();

function watcherOf(root: HTMLElement): Watcher {
  let watcher = watchers.get(root);
  if (!watcher) {
    const calls = new Map<Element, () => void>();
    const io = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const call = calls.get(entry.target);
          calls.delete(entry.target);
          io.unobserve(entry.target);
          call?.();
        }
      },
      { root, rootMargin: NEAR_VIEW },
    );
    watcher = { io, calls };
    watchers.set(root, watcher);
  }
  return watcher;
}

/** Calls `near` once the element comes near the list's view; the returned function stops watching. */
export function watchNearView(root: HTMLElement, element: Element, near: () => void): () => void {
  const watcher = watcherOf(root);
  watcher.calls.set(element, near);
  watcher.io.observe(element);
  return () => {
    if (watcher.calls.get(element) !== near) return;
    watcher.calls.delete(element);
    watcher.io.unobserve(element);
  };
}

/**
 * Whether the element has come near the view of the list it is in (and so
 * stays): true at once outside a list or where the engine cannot tell.
 */
export function useNearView(element: { current: Element | null }): boolean {
  const root = useContext(NearViewRoot);
  const atMount = useContext(NearAtMount);
  const always = root === undefined || typeof IntersectionObserver === 'undefined';
  const [near, setNear] = useState(always || atMount);
  useEffect(() => {
    const list = root?.current;
    if (near || always || !list || !element.current) return;
    return watchNearView(list, element.current, () => setNear(true));
  }, [near, always, root, element]);
  return near || always;
}
