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
   * its end render, below a block of about the height of the rest, until that
   * block comes near. Null or absent: all of it.
   */
  endPx?: number | null;
  /** Tells the list's watcher that a waiting rest's element came (on) or went. */
  watch?: (element: HTMLElement, on: boolean) => void;
};

type Split = { head: string; tail: string; restPx: number };

/** The text's last pieces that make about `px` of height, and the height of those before them; null: all. */
export function endOf(text: string, px: number): Split | null {
  const pieces = markdownPieces(text).list;
  let height = 0;
  let from = pieces.length;
  while (from > 0 && height < px) {
    from -= 1;
    height += estimatedTextHeight(pieces[from]);
  }
  if (from === 0) return null;
  const head = pieces.slice(0, from).join('\n\n');
  return { head, tail: pieces.slice(from).join('\n\n'), restPx: estimatedTextHeight(head) };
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
  const part = useMemo(() => (endPx ? endOf(shown, endPx) : null), [shown, endPx]);
  // An answer opened with only its end keeps that end as it is once the rest
  // renders (above it, apart), so the place kept is exact.
  const split = useRef<(Split & { of: string }) | null>(null);
  // The rest first renders at least as tall as its block was; the list
  // scrolls by the difference before the block's height goes, so a list at
  // its end is not first cut short by the shrinking rest.
  const restSized = useRef(false);
  if (part) {
    split.current = { ...part, of: shown };
    restSized.current = false;
  } else if (split.current?.of !== shown) split.current = null;
  const parts = split.current;
  const head = useRef<HTMLDivElement | null>(null);
  const restWaited = useRef(false);
  useLayoutEffect(() => {
    const waited = restWaited.current;
    restWaited.current = part !== null;
    const element = head.current;
    if (!waited || part || !element || !parts) return;
    const drawn = element.firstElementChild;
    const delta = (drawn instanceof HTMLElement ? drawn.offsetHeight : parts.restPx) - parts.restPx;
    const list = element.closest<HTMLElement>('[data-testid="message-list"]');
    const above = list !== null && element.getBoundingClientRect().top < list.getBoundingClientRect().top;
    if (above && delta < 0) list.scrollTop += delta;
    element.style.minHeight = '';
    restSized.current = true;
    if (above && delta > 0) list.scrollTop += delta;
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
      data-waiting={part ? 'rest' : undefined}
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
          <>
            {part ? (
              <div ref={watchRest} data-index={index} data-testid="message-rest" style={{ height: parts.restPx }} />
            ) : (
              <div ref={head} style={restSized.current ? undefined : { minHeight: parts.restPx }}>
                <MarkdownView content={parts.head} />
              </div>
            )}
            <NearAtMount.Provider value={nearAtMount}>
              <MarkdownView content={parts.tail} />
            </NearAtMount.Provider>
          </>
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
