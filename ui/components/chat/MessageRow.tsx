'use client';

// One visible message of the conversation: its sender line, its text (plain
// for the user, Markdown for Tevo), the typing mark, its tool call, and the
// Revert and Copy actions that show while the pointer is over it.

import { Bot, Check, Copy, RotateCcw, User } from 'lucide-react';
import { memo, type RefObject, useLayoutEffect, useMemo, useRef } from 'react';
import { joinClassNames } from '@/lib/cn';
import type { ChatMessage } from '@/lib/types';
import { MarkdownView } from './markdown/MarkdownView';
import { NearAtMount } from './markdown/near-view';
import { markdownPieces } from './markdown/markdown-pieces';
import { ToolCallRow } from './ToolCallRow';
import { copyText, displayText } from './display-text';
import { estimatedTextHeight } from './use-message-window';

type Props = {
  message: ChatMessage;
  /** Position in the visible list. */
  index: number;
  projectPath: string | null;
  showHeader: boolean;
  /** The last visible message while its answer streams. */
  live: boolean;
  canRevert: boolean;
  copied: boolean;
  onRevert: (message: ChatMessage) => void;
  onCopy: (index: number, text: string) => void;
  /** Rendered as the conversation opened, in or next to the view: its code is highlighted at once. */
  nearAtMount?: boolean;
  /**
   * An answer much taller than the view, just opened: about how many pixels of
   * its end render, below a block of about the height of the rest (it grows
   * each time that block comes near). Null or absent: all of it.
   */
  endPx?: number | null;
  /** Tells the list's watcher that a waiting rest's element came (on) or went. */
  watch?: (element: HTMLElement, on: boolean) => void;
};

// Pieces of an answer are split at blank lines that end a block: joined by
// one, they render as they do apart.
const PIECE_BREAK = '\n\n';

/** The first of the text's last pieces that make about `px` of height (0: all of them). */
function endFrom(pieces: readonly string[], px: number): number {
  let height = 0;
  let from = pieces.length;
  while (from > 0 && height < px) {
    from -= 1;
    height += estimatedTextHeight(pieces[from]);
  }
  return from;
}

/**
 * The parts of an answer opened with only its end rendered: where each starts
 * (a piece's index), newest last; the answer's first pieces before the last of
 * these wait behind a block of about their height.
 */
type Parts = {
  of: string;
  pieces: readonly string[];
  starts: number[];
  /** How many of the parts have their own height (the list was scrolled for them). */
  sized: number;
};

/** The parts with the end of about `px` (null: all) rendered; a part, once rendered, stays as it is. */
function partsFor(before: Parts | null, shown: string, px: number | null): Parts | null {
  const kept = before?.of === shown ? before : null;
  if (px === null) {
    if (!kept || kept.starts[kept.starts.length - 1] === 0) return kept;
    return { ...kept, starts: [...kept.starts, 0] };
  }
  const pieces = kept?.pieces ?? markdownPieces(shown).list;
  const from = endFrom(pieces, px);
  if (!kept) return from === 0 ? null : { of: shown, pieces, starts: [from], sized: 1 };
  if (from >= kept.starts[kept.starts.length - 1]) return kept;
  return { ...kept, starts: [...kept.starts, from] };
}

/** About the height of the `k`th part (k > 0): what the block before it stood for. */
function partPx(parts: Parts, k: number): number {
  return waitingPx(parts.pieces, parts.starts[k - 1]) - waitingPx(parts.pieces, parts.starts[k]);
}

/** About the height of the pieces before `to`. */
function waitingPx(pieces: readonly string[], to: number): number {
  return to === 0 ? 0 : estimatedTextHeight(pieces.slice(0, to).join(PIECE_BREAK));
}

/** A ref for an element the list's watcher follows while it is mounted. */
function useWatched(watch: Props['watch']) {
  const current = useRef<HTMLElement | null>(null);
  return (element: HTMLElement | null) => {
    if (current.current && current.current !== element) watch?.(current.current, false);
    current.current = element;
    if (element) watch?.(element, true);
  };
}

function timeOfDay(ms: unknown): string | null {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return null;
  return new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

// Records never change in place, so a row renders again only when its message or its place changes.
export const MessageRow = memo(function MessageRow({
  message,
  index,
  projectPath,
  showHeader,
  live,
  canRevert,
  copied,
  onRevert,
  onCopy,
  nearAtMount = false,
  endPx = null,
  watch,
}: Props) {
  const row = useRef<HTMLDivElement | null>(null);
  const watched = useWatched(watch);
  const end = endPx !== null && !live && message.role !== 'user' ? endPx : null;
  return (
    <ShownRow
      rowRef={row}
      message={message}
      index={index}
      projectPath={projectPath}
      showHeader={showHeader}
      live={live}
      canRevert={canRevert}
      copied={copied}
      onRevert={onRevert}
      onCopy={onCopy}
      nearAtMount={nearAtMount}
      endPx={end}
      watchRest={watched}
    />
  );
});

function ShownRow({
  rowRef,
  message,
  index,
  projectPath,
  showHeader,
  live,
  canRevert,
  copied,
  onRevert,
  onCopy,
  nearAtMount = false,
  endPx,
  watchRest,
}: Omit<Props, 'watch'> & {
  rowRef: RefObject<HTMLDivElement | null>;
  watchRest: (element: HTMLElement | null) => void;
}) {
  const isUser = message.role === 'user';
  const shown = useMemo(() => displayText(message, projectPath), [message, projectPath]);
  // An answer opened with only its end renders the rest in parts as it comes
  // near (each about as tall as the end opened), above what rendered, which
  // stays as it is, so the place kept is exact.
  const partsRef = useRef<Parts | null>(null);
  const parts = partsFor(partsRef.current, shown, endPx ?? null);
  partsRef.current = parts;
  const restTo = parts ? parts.starts[parts.starts.length - 1] : 0;
  // A part first renders at least as tall as the block it replaces (so the
  // list is not first cut short); the list then scrolls by the difference
  // when the part is above the view, before the part's height is its own.
  useLayoutEffect(() => {
    const row = rowRef.current;
    if (!parts || !row) return;
    const list = row.closest<HTMLElement>('[data-testid="message-list"]');
    for (let k = Math.max(1, parts.sized); k < parts.starts.length; k++) {
      const element = row.querySelector<HTMLElement>(`[data-part="${parts.starts[k]}"]`);
      if (!element) continue;
      const estimate = partPx(parts, k);
      // Its own height: what it drew and the space below it (a paragraph's).
      const drawn = element.firstElementChild;
      const below = Number.parseFloat(getComputedStyle(element).paddingBottom) || 0;
      const delta = (drawn instanceof HTMLElement ? drawn.offsetHeight + below : estimate) - estimate;
      const above = list !== null && element.getBoundingClientRect().top < list.getBoundingClientRect().top;
      if (above && delta < 0) list.scrollTop += delta;
      element.style.minHeight = '';
      if (above && delta > 0) list.scrollTop += delta;
    }
    parts.sized = parts.starts.length;
  });
  // What Copy takes is made at the click: a streaming answer changes every frame. Whatever is
  // shown can be copied; a message that shows nothing is looked at in full.
  const copyable = useMemo(() => shown !== '' || copyText(message) !== '', [message, shown]);
  const time = timeOfDay(message.createdAt);
  const typing = !isUser && live && shown === '' && !message.toolCall;

  return (
    <div
      ref={rowRef}
      data-testid="chat-message"
      data-role={message.role}
      data-index={index}
      // Only its end is rendered yet.
      data-waiting={restTo > 0 ? 'rest' : undefined}
      className={joinClassNames('group/message flex flex-col gap-1.5', !showHeader && '-mt-2')}
    >
      {showHeader && (
        <div className="flex items-center gap-1.5 text-[11.5px] text-[var(--text-muted)]">
          {isUser ? <User size={12} /> : <Bot size={12} className="text-[var(--accent)]" />}
          <span className="font-medium text-[var(--text)]">{isUser ? 'You' : 'Tevo'}</span>
          {time && <span className="font-mono text-[10px] text-[var(--text-dim)]">{time}</span>}
        </div>
      )}
      {shown !== '' &&
        (isUser ? (
          <div
            data-testid="user-text"
            className="w-fit max-w-full whitespace-pre-wrap break-words rounded-xl border border-white/8 bg-white/[0.04] px-3 py-2 text-[13px] text-[var(--text)]"
          >
            {shown}
          </div>
        ) : parts ? (
          // One item of the row's column: a part rendered adds no gap of its own.
          <div>
            {restTo > 0 && (
              <div
                ref={watchRest}
                data-index={index}
                data-testid="message-rest"
                style={{ height: waitingPx(parts.pieces, restTo) }}
              />
            )}
            {parts.starts.map((_, j) => {
              const k = parts.starts.length - 1 - j;
              const start = parts.starts[k];
              const text = parts.pieces
                .slice(start, k === 0 ? parts.pieces.length : parts.starts[k - 1])
                .join(PIECE_BREAK);
              return k === 0 ? (
                <NearAtMount.Provider key={start} value={nearAtMount}>
                  <MarkdownView content={text} />
                </NearAtMount.Provider>
              ) : (
                <div
                  key={start}
                  data-part={start}
                  className="pb-3"
                  style={k >= parts.sized ? { minHeight: partPx(parts, k) } : undefined}
                >
                  <MarkdownView content={text} />
                </div>
              );
            })}
          </div>
        ) : (
          <NearAtMount.Provider value={nearAtMount}>
            <MarkdownView content={shown} streaming={live} />
          </NearAtMount.Provider>
        ))}
      {typing && (
        <div className="animate-pulse text-[13px] text-white/40" data-testid="typing">
          …
        </div>
      )}
      {message.toolCall && <ToolCallRow info={message.toolCall} />}
      <div className="flex h-5 items-center gap-1 opacity-0 transition-opacity group-hover/message:opacity-100 focus-within:opacity-100">
        {isUser && canRevert && (
          <button
            type="button"
            title="Revert to this message (pastes prompt into message bar and deletes message)"
            onClick={() => onRevert(message)}
            className="flex items-center gap-1 rounded px-1.5 py-0.5 text-[11px] text-white/40 hover:bg-white/5 hover:text-white/80"
          >
            <RotateCcw size={11} />
            Revert
          </button>
        )}
        {copyable && (
          <button
            type="button"
            title="Copy message"
            onClick={() => onCopy(index, copyText(message))}
            className="flex items-center gap-1 rounded px-1.5 py-0.5 text-[11px] text-white/40 hover:bg-white/5 hover:text-white/80"
          >
            {copied ? (
              <>
                <Check size={11} className="text-green-400" />
                <span className="text-green-400">Copied</span>
              </>
            ) : (
              <>
                <Copy size={11} />
                Copy
              </>
            )}
          </button>
        )}
      </div>
    </div>
  );
}
