'use client';

// pending: stand-in for the conversation sidebar; same props, body replaced when the sidebar lands.
import type { ChatSessionSummary, RecentProject } from '@/lib/types';

export type ConversationSidebarProps = {
  email?: string;
  projectName: string | null;
  knownProjects: RecentProject[];
  sessions: ChatSessionSummary[];
  activeSessionId: string | null;
  onOpenFolder: () => void;
  onSelectProject: (key: string) => void;
  onRemoveProject: (key: string) => void;
  onNewChat: (projectName?: string) => void;
  onDeleteChat: (sessionId: string) => void;
  onSelectSession: (summary: ChatSessionSummary) => void;
  onSignOut: () => void;
  onOpenSettings: () => void;
};

export function ConversationSidebar(_props: ConversationSidebarProps) {
  return <aside className="w-[260px] shrink-0 border-r border-[var(--border)] bg-[var(--bg-sidebar)]" />;
}
