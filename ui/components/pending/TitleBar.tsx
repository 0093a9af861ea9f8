'use client';

// Stand-in for the title bar; the real TitleBar replaces it.
import type { BackendSummary } from '@/lib/backend-nodes';

export type TitleBarProps = {
  projectName: string | null;
  showSidebar: boolean;
  onToggleSidebar: () => void;
  onToggleChat: () => void;
  onNewConversation: () => void;
  onOpenFolder: () => void;
  onOpenCommandPalette: () => void;
  onOpenSettings: () => void;
  onOpenSkills: () => void;
  backendSummary: BackendSummary;
};

export function TitleBar({ projectName }: TitleBarProps) {
  return (
    <div className="flex h-9 shrink-0 items-center border-b border-[var(--border)] px-3 text-xs text-[var(--text-muted)]">
      {projectName ?? ''}
    </div>
  );
}
