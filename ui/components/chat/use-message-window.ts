'use client';

// Which messages of a conversation are rendered in full. Rendering an answer
// (Markdown, highlighted code) costs far more than reading it (~30 ms per
// 10 KB), so a conversation opens with only the last messages that fill the
// view rendered; the ones before them stand as one block of about their
// height, and once that block comes near the view the messages at its end
// render, about a view's height of them at a time, and stay rendered. An
// answer much taller than what is left to fill renders only its end at first,
// below a block of about the height of the rest, and the rest renders in
// parts of about that height as that block comes near. Messages that
// render above the view keep what the user looks at in place (the list
// scrolls by what they added).

import { type MutableRefObject, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { contentOf } from '@/lib/chat/messages';
import type { ChatMessage } from '@/lib/types';

// A conversation opens with its last messages rendered up to about this
// height (more than the list shows and its near margin: nothing of it renders
// again before its first frames), and at least its last two. A tall answer's
// rest renders in parts of about this height.
const OPENED_PX = 1500;
const OPENED_MIN = 2;
// How far outside the view (in pixels) a waiting message starts rendering.
const NEAR_VIEW = '400px 0px';

// About the height of a message's rendered text: its lines, the long ones
// wrapped at ~90 characters, at the chat's line height.
const LINE_PX = 21;
const CHARS_PER_LINE = 90;
export function estimatedTextHeight(text: string): number {
  let lines = 1;
  for (let at = text.indexOf('\n'); at !== -1; at = text.indexOf('\n', at + 1)) lines++;
  return Math.ceil(lines + text.length / CHARS_PER_LINE) * LINE_PX;
}
// Records never change in place: each one's height is estimated once (a
// switch back to a kept conversation finds them all).
const estimated = new WeakMap<ChatMessage, number>();
export function estimatedHeight(message: ChatMessage): number {
  let height = estimated.get(message);
  if (height === undefined) {
    height = 40 + estimatedTextHeight(contentOf(message));
    estimated.set(message, height);
  }
  return height;
}

/**
 * The first message rendered when the conversation opens and, when only its
 * end is (it is more than twice as tall as what is left to fill), about how
 * many pixels of it.
 */
export function openedWindow(visible: readonly ChatMessage[]): { from: number; endPx: number | null } {
  let height = 0;
  let from = visible.length;
  while (from > 0 && height < OPENED_PX) {
    from -= 1;
    const own = estimatedHeight(visible[from]);
    if (own > 2 * (OPENED_PX - height)) return { from, endPx: OPENED_PX - height };
    height += own;
  }
  while (from > 0 && visible.length - from < OPENED_MIN) from -= 1;
  return { from, endPx: null };
}

/** A run of the visible list: messages rendered, or a block standing for messages not rendered yet. */
export type WindowRun = { gap: false; from: number; to: number } | { gap: true; from: number; to: number; px: number };

export type MessageWindow = {
  /** The visible list in runs, in order: [from, to) rendered, or waiting behind one block of about their height. */
  runs: readonly WindowRun[];
  /** Ref callback for a waiting block (its data-index and data-to tell its messages). */
  setGap: (element: HTMLElement | null) => (() => void) | undefined;
  /** The messages rendered when the conversation opened, in or next to the view then: [from, to). */
  opened: { from: number; to: number };
  /** About how many pixels of the message's end it renders while the rest waits; null: all of it. */
  endPx: (index: number) => number | null;
  /** A waiting rest's element came (on) or went: once near the view, a part more of its message renders. */
  watch: (element: HTMLElement, on: boolean) => void;
  /** Ref callback for the scrolling list (also kept in the given ref). */
  setList: (element: HTMLDivElement | null) => void;
};

// The gap between two messages of the list (its gap-4).
const GAP_PX = 16;

type Opened = {
  first: ChatMessage | undefined;
  opened: { from: number; to: number };
  /** Messages before opened.from rendered since. */
  shown: Set<number>;
  /** About how many pixels of the end of the message at opened.from render (it grows as its rest comes near); null: all. */
  endPx: number | null;
};

/**
 * The messages of the waiting run [from, to), whose block's top is at `top`,
 * that lie within [nearTop, nearBottom] by their estimated heights; at least
 * one: the run's last when its end is nearer, else its first.
 */
export function nearInRun(
  visible: readonly ChatMessage[],
  from: number,
  to: number,
  top: number,
  nearTop: number,
  nearBottom: number,
): number[] {
  const near: number[] = [];
  let at = top;
  for (let i = from; i < to && at <= nearBottom; i++) {
    const bottom = at + estimatedHeight(visible[i]);
    if (bottom >= nearTop) near.push(i);
    at = bottom + GAP_PX;
  }
  if (near.length > 0) return near;
  return [at < nearTop ? to - 1 : from];
}

/** The runs of the list: rendered from `from` on and where `shown`, a block for each stretch between. */
export function runsOf(visible: readonly ChatMessage[], from: number, shown: ReadonlySet<number>): WindowRun[] {
  const runs: WindowRun[] = [];
  let i = 0;
  while (i < visible.length) {
    const rendered = i >= from || shown.has(i);
    let j = i + 1;
    while (j < visible.length && (j >= from || shown.has(j)) === rendered) j++;
    if (rendered) runs.push({ gap: false, from: i, to: j });
    else {
      let px = 0;
      for (let k = i; k < j; k++) px += estimatedHeight(visible[k]) + GAP_PX;
      runs.push({ gap: true, from: i, to: j, px: px - GAP_PX });
    }
    i = j;
  }
  return runs;
}

export function useMessageWindow(
  list: MutableRefObject<HTMLDivElement | null>,
  visible: readonly ChatMessage[],
): MessageWindow {
  const supported = typeof IntersectionObserver !== 'undefined';
  const state = useRef<Opened>({
    first: undefined,
    opened: { from: 0, to: 0 },
    shown: new Set(),
    endPx: null,
  }).current;
  const [version, rerender] = useState(0);
  // Another conversation (its first message changed): only its end renders at once.
  // Within one conversation a rendered message never turns back into a block; a
  // new one renders at once.
  const first = visible[0];
  if (state.first !== first) {
    state.first = first;
    const window = supported ? openedWindow(visible) : { from: 0, endPx: null };
    state.opened = { from: window.from, to: visible.length };
    state.endPx = window.endPx;
    state.shown = new Set();
  }
  // A shorter list (messages taken back) still renders its last message.
  const from = Math.min(state.opened.from, Math.max(0, visible.length - 1));
  const latest = useRef(visible);
  latest.current = visible;

  const observer = useRef<IntersectionObserver | null>(null);
  const watched = useRef(new Set<HTMLElement>());
  const gaps = useRef(new Set<HTMLElement>());
  // The first rendered message at or below the top of the view, and where it
  // stood in the list's content, before messages rendered above it.
  const anchor = useRef<{ index: number; top: number; scrollTop?: number } | null>(null);
  // Where the list was scrolled just before the step's change: the engine
  // clamps a list at its end that the change makes shorter, and the list then
  // moves by what the step's place keeping does, not by that twice.
  if (anchor.current && list.current) anchor.current.scrollTop = list.current.scrollTop;

  const near = useCallback(
    (entries: IntersectionObserverEntry[]) => {
      const now = entries.filter((entry) => entry.isIntersecting);
      // The rest of the answer opened with only its end keeps the place itself
      // (its row) and renders a part more each time it is near; blocks near at
      // the same time step after it (they are watched anew, and so is the rest).
      const rest = now.find((entry) => (entry.target as HTMLElement).dataset.testid === 'message-rest');
      if (rest) {
        if (state.endPx === null) return;
        state.endPx += OPENED_PX;
        observer.current?.unobserve(rest.target);
        rerender((n) => n + 1);
        return;
      }
      let changed = false;
      for (const entry of now) {
        const target = entry.target as HTMLElement;
        if (!gaps.current.has(target)) continue;
        const a = Number(target.dataset.index);
        const b = Number(target.dataset.to);
        if (!Number.isInteger(a) || !Number.isInteger(b) || a >= b) continue;
        const bounds = entry.rootBounds;
        const box = entry.boundingClientRect;
        const indexes = bounds ? nearInRun(latest.current, a, b, box.top, bounds.top, bounds.bottom) : [b - 1];
        for (const index of indexes) state.shown.add(index);
        changed = true;
      }
      if (!changed) return;
      anchor.current = null;
      const root = list.current;
      if (root) {
        const top = root.getBoundingClientRect().top;
        for (const row of root.querySelectorAll<HTMLElement>('[data-testid="chat-message"]')) {
          const box = row.getBoundingClientRect();
          if (box.bottom > top) {
            // Where it stands in the list's content: the user may scroll before the render.
            anchor.current = { index: Number(row.dataset.index), top: box.top - top + root.scrollTop };
            break;
          }
        }
      }
      rerender((n) => n + 1);
    },
    [state, list],
  );

  const setList = useCallback(
    (element: HTMLDivElement | null) => {
      list.current = element;
      observer.current?.disconnect();
      observer.current = null;
      if (!element || !supported) return;
      const io = new IntersectionObserver(near, { root: element, rootMargin: NEAR_VIEW });
      observer.current = io;
      for (const watchedElement of watched.current) io.observe(watchedElement);
    },
    [list, supported, near],
  );

  const watch = useCallback((element: HTMLElement, on: boolean) => {
    if (on) {
      watched.current.add(element);
      observer.current?.observe(element);
    } else {
      watched.current.delete(element);
      observer.current?.unobserve(element);
    }
  }, []);

  const setGap = useCallback(
    (element: HTMLElement | null) => {
      if (!element) return undefined;
      gaps.current.add(element);
      watch(element, true);
      return () => {
        gaps.current.delete(element);
        watch(element, false);
      };
    },
    [watch],
  );

  // Messages rendered above the one the user looks at: the list scrolls by
  // what they added, so it stays where it was. The blocks are watched anew:
  // one still near (the estimate was short, or the user is at the top)
  // renders its next messages.
  // biome-ignore lint/correctness/useExhaustiveDependencies: after each step of the window
  useLayoutEffect(() => {
    const was = anchor.current;
    anchor.current = null;
    const element = list.current;
    if (!element || version === 0) return;
    const row = was && element.querySelector<HTMLElement>(`[data-testid="chat-message"][data-index="${was.index}"]`);
    if (was && row) {
      const top = row.getBoundingClientRect().top - element.getBoundingClientRect().top + element.scrollTop;
      element.scrollTop = (was.scrollTop ?? element.scrollTop) + top - was.top;
    }
    const io = observer.current;
    if (!io) return;
    for (const element of [...watched.current]) {
      io.unobserve(element);
      io.observe(element);
    }
  }, [version]);

  // biome-ignore lint/correctness/useExhaustiveDependencies: the shown set changes with version
  const runs = useMemo(() => runsOf(visible, from, state.shown), [visible, from, version, state]);

  const endPx = (index: number) => (supported && index === state.opened.from ? state.endPx : null);
  return { runs, setGap, opened: state.opened, endPx, watch, setList };
}
