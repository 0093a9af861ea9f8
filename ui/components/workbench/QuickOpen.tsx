'use client';

// The quick-open palette: lists the workspace's files at every opening,
// filters them by what the user types and hands the chosen path to IdeApp.
// The list of the last walk shows at once while the opening's walk runs.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { FileCode, FolderOpen, Search, X } from 'lucide-react';
import { joinClassNames } from '@/lib/cn';
import { knownProjectFiles, walkProjectFiles } from '@/lib/project-file-index';
import type { ProjectFile } from '@/lib/workspace-files';
import { filterProjectFiles } from '@/components/workbench/quick-open-filter';

export type QuickOpenProps = {
  open: boolean;
  rootPath: string | null;
  onClose: () => void;
  onSelectFile: (path: string) => void;
  onOpenFolder?: () => void;
};

const FOCUS_DELAY_MS = 50;
/** Height of a row and of the list (its most), px: only the rows in view and a few either side are drawn. */
export const ROW_HEIGHT = 32;
const LIST_HEIGHT = 320;
const LIST_PADDING = 4;
const ROWS_AROUND_VIEW = 3;
/** How long after a root is set its first walk starts, so it does not compete with what the root's opening draws. */
export const PREFETCH_DELAY_MS = 300;

// A task after the next frame (after a timer where the page draws no frames).
function afterNextFrame(run: () => void): number {
  if (typeof requestAnimationFrame !== 'function') return window.setTimeout(run, 0);
  return requestAnimationFrame(() => {
    window.setTimeout(run, 0);
  });
}
function cancelAfterNextFrame(id: number): void {
  if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(id);
  else window.clearTimeout(id);
}

export function QuickOpen({ open, rootPath, onClose, onSelectFile, onOpenFolder }: QuickOpenProps) {
  const [query, setQuery] = useState('');
  const [files, setFiles] = useState<ProjectFile[]>([]);
  const [loading, setLoading] = useState(false);
  const [selectedIndex, setSelectedIndex] = useState(0);
  const [scrollTop, setScrollTop] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);

  const results = useMemo(() => filterProjectFiles(files, query), [files, query]);

  // Every opening, and every root change while open, lists the files anew.
  // The answer of a walk that a newer opening superseded is dropped, so a slow
  // walk of the previous root cannot replace the current root's files. A layout
  // effect: the known list is in the opening's first frame, not one frame
  // later after a frame of "No matching files found" (each frame under the
  // backdrop repaints the whole window).
  useLayoutEffect(() => {
    if (!open) return;
    setQuery('');
    setSelectedIndex(0);
    setScrollTop(0);
    if (!rootPath) {
      setFiles([]);
      setLoading(false);
      return;
    }
    let current = true;
    const shown = knownProjectFiles(rootPath);
    setFiles(shown ?? []);
    setLoading(!shown);
    const walk = () =>
      walkProjectFiles(rootPath).then((found) => {
        if (!current) return;
        setFiles(found);
        setLoading(false);
      });
    // With a list to show, the walk waits until the opening's frame is drawn:
    // its answer (parsed, sorted and shown) would otherwise delay that frame.
    let later: number | null = null;
    if (!shown) void walk();
    else later = afterNextFrame(() => void walk());
    return () => {
      current = false;
      if (later !== null) cancelAfterNextFrame(later);
    };
  }, [open, rootPath]);

  // A root's files are walked ahead of its first opening. An opening before
  // the delay has walked it already, so the list is asked for again when the
  // timer fires, not only when it is set.
  useEffect(() => {
    if (!rootPath || knownProjectFiles(rootPath)) return;
    const timer = setTimeout(() => {
      if (!knownProjectFiles(rootPath)) void walkProjectFiles(rootPath);
    }, PREFETCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [rootPath]);

  useEffect(() => {
    if (!open) return;
    const timer = setTimeout(() => inputRef.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [open]);

  // The key handler reads the latest values through a ref, so it is added
  // once per opening and never sees a stale result list.
  const latest = useRef({ results, selectedIndex, onClose, onSelectFile });
  latest.current = { results, selectedIndex, onClose, onSelectFile };

  useEffect(() => {
    if (!open) return;
    const onKeyDown = (e: KeyboardEvent) => {
      const { results: rows, selectedIndex: index, onClose: close, onSelectFile: select } = latest.current;
      switch (e.key) {
        case 'Escape':
          e.preventDefault();
          close();
          break;
        case 'ArrowDown':
          e.preventDefault();
          setSelectedIndex(Math.min(index + 1, Math.max(rows.length - 1, 0)));
          break;
        case 'ArrowUp':
          e.preventDefault();
          setSelectedIndex(Math.max(index - 1, 0));
          break;
        case 'Enter': {
          if (e.isComposing) return;
          e.preventDefault();
          const row = rows[index];
          if (row) {
            select(row.path);
            close();
          }
          break;
        }
        default:
          break;
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [open]);

  // Keep the highlighted row in view while the arrows move it (it may not be
  // drawn yet: its place is known from its index).
  useEffect(() => {
    const list = listRef.current;
    if (!open || !list || list.clientHeight === 0) return;
    const top = LIST_PADDING + selectedIndex * ROW_HEIGHT;
    if (top < list.scrollTop) list.scrollTop = top - LIST_PADDING;
    else if (top + ROW_HEIGHT > list.scrollTop + list.clientHeight)
      list.scrollTop = top + ROW_HEIGHT - list.clientHeight;
  }, [open, selectedIndex]);

  if (!open) return null;

  const choose = (path: string) => {
    onSelectFile(path);
    onClose();
  };

  let body: ReactNode;
  if (!rootPath) {
    body = (
      <div className="flex flex-col items-center gap-3 px-4 py-8 text-center text-[13px] text-white/50">
        <span>No project folder opened yet.</span>
        {onOpenFolder && (
          <button
            type="button"
            onClick={() => {
              onClose();
              onOpenFolder();
            }}
            className="flex items-center gap-1.5 rounded-md border border-white/10 bg-white/5 px-3 py-1.5 text-[12px] text-white/80 hover:bg-white/10"
          >
            <FolderOpen size={13} />
            Choose Project Folder…
          </button>
        )}
      </div>
    );
  } else if (loading) {
    body = <div className="px-4 py-6 text-center text-[13px] text-white/50">Indexing project files…</div>;
  } else if (results.length === 0) {
    body = <div className="px-4 py-6 text-center text-[13px] text-white/50">No matching files found</div>;
  } else {
    // Drawing all 50 rows took 25-55 ms of style and layout in the opening's frame.
    const first = Math.max(0, Math.floor((scrollTop - LIST_PADDING) / ROW_HEIGHT) - ROWS_AROUND_VIEW);
    const last = Math.min(results.length, Math.ceil((scrollTop + LIST_HEIGHT) / ROW_HEIGHT) + ROWS_AROUND_VIEW);
    body = (
      <div role="listbox" className="py-1">
        {first > 0 && <div aria-hidden="true" style={{ height: first * ROW_HEIGHT }} />}
        {results.slice(first, last).map((file, at) => {
          const i = first + at;
          const highlighted = i === selectedIndex;
          return (
            <div
              key={file.path}
              role="option"
              aria-selected={highlighted}
              aria-posinset={i + 1}
              aria-setsize={results.length}
              data-index={i}
              onMouseEnter={() => setSelectedIndex(i)}
              onClick={() => choose(file.path)}
              style={{ height: ROW_HEIGHT }}
              className={joinClassNames(
                'mx-1 flex cursor-pointer items-center gap-2.5 rounded-md px-3 text-[13px]',
                highlighted ? 'bg-[var(--accent)]/15 text-white' : 'text-white/70 hover:bg-white/5',
              )}
            >
              <FileCode
                size={14}
                className={joinClassNames('shrink-0', highlighted ? 'text-[var(--accent)]' : 'text-white/40')}
              />
              <span className="min-w-0 flex-1 truncate font-medium">{file.name}</span>
              <span className="max-w-[260px] shrink-0 truncate font-mono text-[11px] text-white/30">
                {file.relativePath}
              </span>
            </div>
          );
        })}
        {last < results.length && <div aria-hidden="true" style={{ height: (results.length - last) * ROW_HEIGHT }} />}
      </div>
    );
  }

  // The dimmed backdrop covers the whole window, so each frame of a fade of it
  // repaints the whole workbench (30-40 ms a frame in software paint, five
  // frames at each opening): it shows at once, only the dialog eases in.
  return (
    <div data-testid="quick-open-backdrop" onClick={onClose} className="fixed inset-0 z-50 bg-black/60 backdrop-blur">
      <div
        role="dialog"
        aria-label="Quick open"
        onClick={(e) => e.stopPropagation()}
        className="absolute top-[80px] left-1/2 w-[calc(100%-32px)] max-w-[576px] -translate-x-1/2 overflow-hidden rounded-xl border border-white/10 bg-[var(--bg-sidebar)] shadow-2xl transition-[scale,opacity] duration-150 starting:scale-95 starting:opacity-0"
      >
        <div className="flex items-center gap-2.5 border-b border-white/10 px-4 py-3">
          <Search size={16} className="shrink-0 text-white/40" />
          <input
            ref={inputRef}
            type="text"
            value={query}
            spellCheck={false}
            autoComplete="off"
            placeholder={rootPath ? 'Search files by name... (Ctrl+P)' : 'Search files...'}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelectedIndex(0);
            }}
            className="min-w-0 flex-1 bg-transparent text-[14px] text-white outline-none placeholder:text-white/30"
          />
          <button
            type="button"
            aria-label="Close"
            onClick={onClose}
            className="rounded p-1 text-white/40 hover:bg-white/10 hover:text-white/80"
          >
            <X size={14} />
          </button>
        </div>
        <div
          ref={listRef}
          onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
          style={{ maxHeight: LIST_HEIGHT }}
          className="overflow-y-auto"
        >
          {body}
        </div>
        <div className="flex items-center gap-4 border-t border-white/10 px-4 py-2 text-[11px] text-white/40">
          <KeyHint cap="↑↓" word=" navigate" />
          <KeyHint cap="↵" word=" open" />
          <KeyHint cap="esc" word=" close" />
          <span className="ml-auto">{`${files.length} project files`}</span>
        </div>
      </div>
    </div>
  );
}

function KeyHint({ cap, word }: { cap: string; word: string }) {
  return (
    <span className="flex items-center">
      <kbd className="rounded border border-white/10 bg-white/5 px-1 font-mono text-[10px] text-white/60">{cap}</kbd>
      <span className="whitespace-pre">{word}</span>
    </span>
  );
}

export default QuickOpen;
