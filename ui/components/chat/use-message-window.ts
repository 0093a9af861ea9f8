'use client';

// Which messages of a conversation are rendered in full. Rendering an answer
// (Markdown, highlighted code) costs far more than reading it (~30 ms per
// 10 KB), so a conversation opens with only the last messages that fill the
// view rendered; the others stand as blocks of about their height and render
// once they come near the view, and stay rendered. An answer much taller than
// what is left to fill renders only its end at first, below a block of about
// the height of the rest, and renders whole once that block comes near. A row
// that renders above the view keeps what the user looks at in place
// (MessageRow corrects the scroll).

import { type MutableRefObject, useCallback, useEffect, useRef, useState } from 'react';
import { contentOf } from '@/lib/chat/messages';
import type { ChatMessage } from '@/lib/types';

// A conversation opens with its last messages rendered up to about this
// height (more than the list shows), and at least its last two.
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

export type MessageWindow = {
  /** Whether the message at this place in the visible list waits (shows a block of about its height). */
  waits: (index: number) => boolean;
  /** About how many pixels of the message's end it renders while the rest waits; null: all of it. */
  endPx: (index: number) => number | null;
  /** A waiting row's (or rest's) element came (on) or went: once near the view, the row renders whole. */
  watch: (element: HTMLElement, on: boolean) => void;
  /** Ref callback for the scrolling list (also kept in the given ref). */
  setList: (element: HTMLDivElement | null) => void;
  /** The scrolling list once mounted. */
  root: HTMLDivElement | null;
};

type Opened = { first: ChatMessage | undefined; from: number; endPx: number | null; shown: Set<number> };

export function useMessageWindow(
  list: MutableRefObject<HTMLDivElement | null>,
  visible: readonly ChatMessage[],
): MessageWindow {
  const opened = useRef<Opened>({ first: undefined, from: 0, endPx: null, shown: new Set() });
  const [, rerender] = useState(0);
  // Another conversation (its first message changed): only its end renders at once.
  // Within one conversation a rendered message never turns back into a block; a
  // new one renders at once.
  const first = visible[0];
  const state = opened.current;
  if (state.first !== first) {
    state.first = first;
    ({ from: state.from, endPx: state.endPx } = openedWindow(visible));
    state.shown = new Set();
  }
  const supported = typeof IntersectionObserver !== 'undefined';

  const observer = useRef<IntersectionObserver | null>(null);
  const waiting = useRef(new Set<HTMLElement>());
  const [listElement, setListElement] = useState<HTMLDivElement | null>(null);
  const setList = useCallback(
    (element: HTMLDivElement | null) => {
      list.current = element;
      setListElement(element);
    },
    [list],
  );
  useEffect(() => {
    if (!supported || !listElement) return;
    const io = new IntersectionObserver(
      (entries) => {
        const shown = opened.current.shown;
        let changed = false;
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const index = Number((entry.target as HTMLElement).dataset.index);
          if (!Number.isInteger(index) || shown.has(index)) continue;
          shown.add(index);
          io.unobserve(entry.target);
          changed = true;
        }
        if (changed) rerender((n) => n + 1);
      },
      { root: listElement, rootMargin: NEAR_VIEW },
    );
    observer.current = io;
    for (const element of waiting.current) io.observe(element);
    return () => {
      io.disconnect();
      observer.current = null;
    };
  }, [supported, listElement]);

  const watch = useCallback((element: HTMLElement, on: boolean) => {
    if (on) {
      waiting.current.add(element);
      observer.current?.observe(element);
    } else {
      waiting.current.delete(element);
      observer.current?.unobserve(element);
    }
  }, []);

  const waits = (index: number) => supported && index < state.from && !state.shown.has(index);
  const endPx = (index: number) => (supported && index === state.from && !state.shown.has(index) ? state.endPx : null);
  return { waits, endPx, watch, setList, root: listElement };
}
