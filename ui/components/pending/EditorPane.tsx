'use client';

// Stand-in for the editor pane; the real EditorPane replaces it.
import type { EditorTab } from '@/components/workbench/IdeApp';

export type EditorPaneProps = {
  tabs: EditorTab[];
  activePath: string | null;
  onSelectTab: (path: string) => void;
  onCloseTab: (path: string) => void;
  onChange: (path: string, text: string) => void;
  onSave: (path: string) => void;
};

export function EditorPane(_props: EditorPaneProps) {
  return <div className="h-full" />;
}
