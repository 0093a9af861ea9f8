'use client';

// The editor pane: a strip of tabs over the code editor of the active tab.
// It keeps no state of its own; the tabs and every action belong to IdeApp.

import { useEffect, useRef } from 'react';
import { TriangleAlert, FileCode, Lock, X } from 'lucide-react';
import { joinClassNames } from '@/lib/cn';
import { baseName, languageForPath } from '@/lib/workspace-files';
import type { EditorTab } from '@/lib/types';
import { CodeEditor } from '@/components/workbench/CodeEditor';
import { EDITOR_OPTIONS, EDITOR_THEME } from '@/components/workbench/editor-engine';

export { EDITOR_OPTIONS };

export type EditorPaneProps = {
  tabs: EditorTab[];
  activePath: string | null;
  onSelectTab: (path: string) => void;
  onCloseTab: (path: string) => void;
  onChange: (path: string, text: string) => void;
  onSave: (path: string) => void;
  /** Hides the failed-save message of that tab. */
  onDismissSaveError?: (path: string) => void;
};

const READ_ONLY_EDITOR_OPTIONS = { ...EDITOR_OPTIONS, readOnly: true } as const;

export const EMPTY_EDITOR_TEXT = 'Open a file from the tree to start editing.';

/** The label of a tab: the file name, marked while there are unsaved edits. */
export function tabLabel(tab: EditorTab): string {
  return baseName(tab.path) + (tab.dirty ? ' •' : '');
}

// The parts of the editor and engine objects the pane touches.
type SaveKeyEditor = {
  addCommand: (keybinding: number, handler: () => void) => unknown;
  getContainerDomNode: () => HTMLElement;
};
type SaveKeyEngine = { KeyMod: { CtrlCmd: number }; KeyCode: { KeyS: number } };

export function EditorPane({
  tabs,
  activePath,
  onSelectTab,
  onCloseTab,
  onChange,
  onSave,
  onDismissSaveError,
}: EditorPaneProps) {
  const activeTab = tabs.find((t) => t.path === activePath) ?? null;

  // The strip scrolls sideways without a scroll bar of its own (it would
  // cover the labels): the wheel moves it, and the active tab is kept in view.
  const stripRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const strip = stripRef.current;
    if (!strip) return;
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY === 0 || strip.scrollWidth <= strip.clientWidth) return;
      e.preventDefault();
      strip.scrollLeft += e.deltaY;
    };
    strip.addEventListener('wheel', onWheel, { passive: false });
    return () => strip.removeEventListener('wheel', onWheel);
  }, []);
  useEffect(() => {
    if (!activePath) return;
    const tab = [...(stripRef.current?.querySelectorAll<HTMLElement>('[role="tab"]') ?? [])].find(
      (el) => el.dataset.path === activePath,
    );
    tab?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }, [activePath]);

  // The save command is registered once per editor; it must still reach the
  // handler of the latest render, or a save would act on an old closure.
  const onSaveRef = useRef(onSave);
  useEffect(() => {
    onSaveRef.current = onSave;
  }, [onSave]);

  return (
    <div className="flex h-full min-h-0 w-full flex-col">
      <div
        ref={stripRef}
        role="tablist"
        className="flex h-10 shrink-0 items-stretch overflow-x-auto overflow-y-hidden border-b border-[var(--border)] bg-[var(--bg-elevated)] [scrollbar-width:none] [&::-webkit-scrollbar]:hidden"
      >
        {tabs.map((tab) => {
          const active = activeTab !== null && tab.path === activeTab.path;
          return (
            <div
              key={tab.path}
              role="tab"
              aria-selected={active}
              data-path={tab.path}
              title={tab.saveError ?? tab.path}
              onClick={() => onSelectTab(tab.path)}
              className={joinClassNames(
                'group flex shrink-0 cursor-pointer items-center gap-1.5 border-r border-[var(--border)] px-3 text-[12px]',
                active
                  ? 'bg-white/8 text-[var(--text)]'
                  : 'text-[var(--text-muted)] hover:bg-white/4 hover:text-[var(--text)]',
              )}
            >
              {tab.saveError ? (
                <TriangleAlert size={12} className="shrink-0 text-rose-400" aria-label="Not saved" />
              ) : (
                <FileCode size={12} className="shrink-0 opacity-60" />
              )}
              <span className="max-w-[180px] truncate">{tabLabel(tab)}</span>
              <button
                type="button"
                aria-label={`Close ${baseName(tab.path)}`}
                onClick={(e) => {
                  e.stopPropagation();
                  onCloseTab(tab.path);
                }}
                className="ml-0.5 rounded p-0.5 opacity-0 group-hover:opacity-100 hover:bg-white/10 focus-visible:opacity-100"
              >
                <X size={12} />
              </button>
            </div>
          );
        })}
      </div>
      {activeTab?.saveError && (
        <div
          role="alert"
          data-testid="save-error"
          className="flex shrink-0 items-center gap-2 border-b border-rose-500/30 bg-rose-500/10 px-3 py-1.5 text-[12px] text-rose-200"
        >
          <TriangleAlert size={13} className="shrink-0 text-rose-400" />
          <span className="min-w-0 flex-1 truncate" title={activeTab.saveError}>
            {activeTab.saveError}
          </span>
          {onDismissSaveError && (
            <button
              type="button"
              aria-label="Dismiss"
              onClick={() => onDismissSaveError(activeTab.path)}
              className="rounded p-0.5 hover:bg-white/10"
            >
              <X size={12} />
            </button>
          )}
        </div>
      )}
      {activeTab?.notice && (
        <div
          role="note"
          data-testid="file-notice"
          className="flex shrink-0 items-center gap-2 border-b border-[var(--border)] bg-amber-500/10 px-3 py-1.5 text-[12px] text-amber-200"
        >
          <Lock size={12} className="shrink-0" />
          <span className="min-w-0 flex-1 truncate" title={activeTab.notice}>
            {activeTab.notice}
          </span>
        </div>
      )}
      <div className="relative min-h-0 flex-1">
        {activeTab ? (
          <CodeEditor
            // One instance per active path: switching tabs starts a fresh
            // editor from the tab's stored text.
            key={activeTab.path}
            path={activeTab.path}
            language={languageForPath(activeTab.path)}
            value={activeTab.content}
            theme={EDITOR_THEME}
            onChange={(value?: string) => onChange(activeTab.path, value ?? '')}
            options={activeTab.notice ? READ_ONLY_EDITOR_OPTIONS : EDITOR_OPTIONS}
            onMount={(editor: SaveKeyEditor, monaco: SaveKeyEngine) => {
              const path = activeTab.path;
              editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => onSaveRef.current(path));
              // The editor takes keys a moment before this runs; the mark says
              // Ctrl+S and edits reach the tab from here on (tests wait for it).
              editor.getContainerDomNode().dataset.editorReady = 'true';
            }}
          />
        ) : (
          <div className="flex h-full items-center justify-center text-sm text-[var(--text-muted)]">
            {EMPTY_EDITOR_TEXT}
          </div>
        )}
      </div>
    </div>
  );
}

export default EditorPane;
