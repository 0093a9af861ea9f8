'use client';

// An assistant answer rendered as Markdown (GitHub flavour), with repaired
// fences and highlighted code. Raw HTML shows as text, images show as links
// (an answer must not make the page load an address), and a streamed answer
// renders again only the pieces that changed.

import { createContext, memo, useContext, useMemo, useRef, type ComponentProps } from 'react';
import Markdown, { type Components, type ExtraProps } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { joinClassNames } from '@/lib/cn';
import { CodeBlock } from './CodeBlock';
import { languageFromClassName } from './code-language';
import { type MarkdownPieces, markdownPieces } from './markdown-pieces';

export type MarkdownViewProps = {
  content: string;
  className?: string;
  /** The answer is still streaming: an open last block is not yet language-detected. */
  streaming?: boolean;
};

export const REMARK_PLUGINS = [remarkGfm];

// Length of the piece whose last fenced block is still open, else null.
const OpenBlockEnd = createContext<number | null>(null);

type CodeProps = ComponentProps<'code'> & ExtraProps;

function CodeElement({ className, children, node }: CodeProps) {
  const openEnd = useContext(OpenBlockEnd);
  const raw = typeof children === 'string' ? children : String(children ?? '');
  const text = raw.endsWith('\n') ? raw.slice(0, -1) : raw;
  const language = languageFromClassName(className);
  if (language !== '' || text.includes('\n')) {
    const open = openEnd !== null && node?.position?.end.offset === openEnd;
    return <CodeBlock language={language} code={text} open={open} />;
  }
  return (
    <code className="rounded border border-white/10 bg-white/5 px-1 py-0.5 font-mono text-[12px] text-amber-300">
      {text}
    </code>
  );
}

function ImageAsLink({ src, alt }: ComponentProps<'img'> & ExtraProps) {
  const address = typeof src === 'string' ? src : '';
  return (
    <span className="inline-flex flex-wrap items-baseline gap-1">
      <a
        href={address || undefined}
        target="_blank"
        rel="noreferrer"
        className="text-amber-300 underline underline-offset-2 hover:text-amber-200"
      >
        {alt || 'image'}
      </a>
      {address && <span className="break-all font-mono text-[11px] text-white/40">{address}</span>}
    </span>
  );
}

export const MARKDOWN_COMPONENTS: Components = {
  code: CodeElement,
  // A CodeBlock is a block of its own, not the content of a <pre>.
  pre: ({ children }) => <>{children}</>,
  img: ImageAsLink,
  a: ({ href, children }) => (
    <a
      href={href}
      target="_blank"
      rel="noreferrer"
      className="text-amber-300 underline underline-offset-2 hover:text-amber-200"
    >
      {children}
    </a>
  ),
  p: ({ children }) => <p className="mb-3 last:mb-0">{children}</p>,
  h1: ({ children }) => <h1 className="mt-4 mb-2 text-[16px] font-bold text-white first:mt-0">{children}</h1>,
  h2: ({ children }) => <h2 className="mt-4 mb-2 text-[14px] font-bold text-white first:mt-0">{children}</h2>,
  h3: ({ children }) => <h3 className="mt-3 mb-1.5 text-[13px] font-semibold text-white first:mt-0">{children}</h3>,
  ul: ({ children }) => <ul className="mb-3 list-disc space-y-1 pl-4 last:mb-0">{children}</ul>,
  ol: ({ children, start }) => (
    <ol start={start} className="mb-3 list-decimal space-y-1 pl-4 last:mb-0">
      {children}
    </ol>
  ),
  blockquote: ({ children }) => (
    <blockquote className="mb-3 border-l-2 border-amber-400 pl-3 italic text-white/60 last:mb-0">{children}</blockquote>
  ),
  table: ({ children }) => (
    <div className="my-3 overflow-x-auto rounded-lg border border-white/10 bg-[var(--bg-block)]">
      <table className="w-full border-collapse text-[12px]">{children}</table>
    </div>
  ),
  thead: ({ children }) => <thead className="bg-white/5 text-[11px] font-semibold">{children}</thead>,
  tbody: ({ children }) => <tbody className="[&>tr+tr]:border-t [&>tr+tr]:border-white/5">{children}</tbody>,
  th: ({ children, style }) => (
    <th style={style} className="px-3 py-2 text-left font-semibold text-white">
      {children}
    </th>
  ),
  td: ({ children, style }) => (
    <td style={style} className="px-3 py-2">
      {children}
    </td>
  ),
  hr: () => <hr className="my-4 border-white/10" />,
  strong: ({ children }) => <strong className="font-semibold text-white">{children}</strong>,
};

// A piece that is only a fenced block whose fence is still open: what the
// renderer would make of it, without parsing a growing block at every chunk.
const OPEN_FENCE_PIECE = /^```([^\n`]*)\n([\s\S]*)\n```$/;
const CLOSING_FENCE_LINE = /^ {0,3}`{3,}[ \t]*$/m;

function openFenceBlock(text: string): { language: string; code: string } | null {
  const match = OPEN_FENCE_PIECE.exec(text);
  if (!match || CLOSING_FENCE_LINE.test(match[2])) return null;
  const info = match[1].trim().split(/\s/)[0] ?? '';
  const language = /^\w+/.exec(info)?.[0] ?? '';
  if (language === '' && !match[2].includes('\n')) return null;
  return { language, code: match[2] };
}

const MarkdownPiece = memo(function MarkdownPiece({ text, open }: { text: string; open: boolean }) {
  const fast = open ? openFenceBlock(text) : null;
  if (fast) return <CodeBlock language={fast.language} code={fast.code} open />;
  const rendered = (
    <Markdown remarkPlugins={REMARK_PLUGINS} components={MARKDOWN_COMPONENTS}>
      {text}
    </Markdown>
  );
  return open ? <OpenBlockEnd.Provider value={text.length}>{rendered}</OpenBlockEnd.Provider> : rendered;
});

// Pieces are rendered in groups of this many: a group whose pieces are all
// sealed keeps its list, so an update of a long answer compares a few groups,
// not every piece.
const GROUP = 64;

// Pieces are split at blank lines that end a block, so joined by one they render as they do apart.
const PIECE_BREAK = '\n\n';

/**
 * One group of pieces. A streamed answer renders each piece apart, so an
 * update renders only the piece that changed; an answer shown whole renders
 * its group at once (one parse instead of one per piece, which costs most
 * of opening a conversation).
 */
const PieceGroup = memo(function PieceGroup({
  pieces,
  lastOpen,
  whole,
}: {
  pieces: readonly string[];
  lastOpen: boolean;
  whole: boolean;
}) {
  if (whole && !lastOpen) return <MarkdownPiece text={pieces.join(PIECE_BREAK)} open={false} />;
  return (
    <>
      {pieces.map((text, i) => (
        <MarkdownPiece key={i} text={text} open={lastOpen && i === pieces.length - 1} />
      ))}
    </>
  );
});

/** The list cut in groups of GROUP; a full group equal to one of `before` is that same list. */
function groupsOf(list: readonly string[], before: readonly (readonly string[])[]): (readonly string[])[] {
  const groups: (readonly string[])[] = [];
  for (let from = 0; from < list.length; from += GROUP) {
    const old = before[groups.length];
    const to = Math.min(list.length, from + GROUP);
    let same = old !== undefined && old.length === to - from;
    for (let i = from; same && i < to; i++) same = old[i - from] === list[i];
    groups.push(same ? old : list.slice(from, to));
  }
  return groups;
}

export const MarkdownView = memo(function MarkdownView({ content, className, streaming = false }: MarkdownViewProps) {
  // The pieces of the answer's last text: a longer text of a streamed answer splits only its end again.
  const last = useRef<{ pieces: MarkdownPieces | null; groups: (readonly string[])[] }>({ pieces: null, groups: [] });
  const { pieces, groups } = useMemo(() => {
    const pieces = markdownPieces(content, last.current.pieces, streaming);
    const groups = groupsOf(pieces.list, last.current.groups);
    last.current = { pieces, groups };
    return { pieces, groups };
  }, [content, streaming]);
  // An answer seen streaming keeps rendering piece by piece: turning to whole
  // groups when it ends would render it all again at once.
  const streamed = useRef(streaming);
  if (streaming) streamed.current = true;
  if (content === '') return null;
  const lastOpen = streaming && pieces.lastOpen;
  return (
    <div
      className={joinClassNames(
        'text-[13px] leading-relaxed text-white/90 [overflow-wrap:anywhere] break-words',
        className,
      )}
    >
      {groups.map((group, i) => (
        <PieceGroup key={i} pieces={group} lastOpen={lastOpen && i === groups.length - 1} whole={!streamed.current} />
      ))}
    </div>
  );
});
