'use client';

// The column at the left of the workbench: the conversations grouped by
// project, with search, new conversation, project actions and the account
// footer. It holds no data of its own; the root does the work behind every
// button.

import { Filter, FolderPlus, History, LogOut, Plus, Search, Settings, X } from 'lucide-react';
import { type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { joinClassNames } from '@/lib/cn';
import type { ChatSessionSummary } from '@/lib/types';
import { ProjectGroupBlock } from './ProjectGroupBlock';
import { filterSessions, groupSessionsByProject, isCurrentProject, type KnownProject } from './project-groups';

export type ConversationSidebarProps = {
  email?: string;
  projectName: string | null;
  knownProjects?: KnownProject[];
  sessions: ChatSessionSummary[];
  activeSessionId: string | null;
  onOpenFolder: () => void;
  onSelectProject?: (key: string) => void;
  onRemoveProject?: (key: string) => void;
  onNewChat: (projectName?: string) => void;
  onDeleteChat: (sessionId: string) => void;
  onSelectSession: (summary: ChatSessionSummary) => void;
  onSignOut: () => void;
  onOpenSettings: () => void;
};

const NO_PROJECTS: KnownProject[] = [];

// An icon-only button: its text is its tooltip and its accessible name.
function IconButton({
  label,
  onClick,
  className,
  children,
}: {
  label: string;
  onClick: () => void;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      onClick={onClick}
      className={joinClassNames('rounded p-1 transition-colors hover:bg-white/5 hover:text-white', className)}
    >
      {children}
    </button>
  );
}

export function ConversationSidebar({
  email,
  projectName,
  knownProjects = NO_PROJECTS,
  sessions,
  activeSessionId,
  onOpenFolder,
  onSelectProject,
  onRemoveProject,
  onNewChat,
  onDeleteChat,
  onSelectSession,
  onSignOut,
  onOpenSettings,
}: ConversationSidebarProps) {
  const [searchOpen, setSearchOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const [menuKey, setMenuKey] = useState<string | null>(null);
  const searchField = useRef<HTMLInputElement | null>(null);

  const groups = useMemo(
    () => groupSessionsByProject(knownProjects, projectName, filterSessions(sessions, search)),
    [knownProjects, projectName, sessions, search],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || (e.key ?? '').toLowerCase() !== 'k') return;
      e.preventDefault();
      setSearchOpen((v) => !v);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (!searchOpen) return;
    const timer = setTimeout(() => searchField.current?.focus(), 50);
    return () => clearTimeout(timer);
  }, [searchOpen]);

  const closeMenu = useCallback(() => setMenuKey(null), []);
  const shownEmail = email || 'Signed in';
  const initials = (email || '?').slice(0, 2).toUpperCase();

  return (
    <aside
      data-testid="conversation-sidebar"
      className="flex h-full w-[260px] shrink-0 flex-col border-r border-white/8 bg-[var(--bg-sidebar)] text-[var(--text-soft)]"
    >
      <div className="flex flex-col gap-1 p-2">
        <button
          type="button"
          onClick={() => (projectName === null ? onNewChat() : onNewChat(projectName))}
          className="flex h-8 items-center gap-2 rounded-md border border-white/10 bg-white/[0.06] px-2.5 text-[12.5px] text-white shadow-sm transition-colors hover:bg-white/10"
        >
          <Plus size={14} />
          New Conversation
        </button>
        <button
          type="button"
          aria-pressed={searchOpen}
          onClick={() => {
            if (searchOpen) {
              setSearchOpen(false);
              setSearch('');
            } else {
              setSearchOpen(true);
            }
          }}
          className={joinClassNames(
            'flex h-8 items-center gap-2 rounded-md px-2.5 text-[12.5px] transition-colors hover:bg-white/5',
            searchOpen && 'bg-white/[0.06] text-white',
          )}
        >
          <History size={14} />
          Conversation History
        </button>
      </div>

      {searchOpen && (
        <div className="px-2 pb-2">
          <div className="relative">
            <Search size={13} className="pointer-events-none absolute top-1/2 left-2 -translate-y-1/2 text-white/40" />
            <input
              ref={searchField}
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              placeholder="Search conversations…"
              className="h-8 w-full rounded-md border border-white/10 bg-[var(--bg-input)] pr-7 pl-7 text-[12px] text-white outline-none placeholder:text-white/30 focus:border-white/20"
            />
            {search !== '' && (
              <button
                type="button"
                aria-label="Clear search"
                title="Clear search"
                onClick={() => setSearch('')}
                className="absolute top-1/2 right-1.5 -translate-y-1/2 rounded p-0.5 text-white/40 hover:text-white"
              >
                <X size={12} />
              </button>
            )}
          </div>
        </div>
      )}

      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        <div className="flex h-7 items-center justify-between px-2 text-[10.5px] font-semibold uppercase tracking-wider text-white/40">
          <span>Projects</span>
          <div className="flex items-center gap-0.5">
            <IconButton label="Filter / Search" onClick={() => setSearchOpen((v) => !v)}>
              <Filter size={12} />
            </IconButton>
            <IconButton label="Open / Add Project Folder" onClick={onOpenFolder}>
              <FolderPlus size={12} />
            </IconButton>
          </div>
        </div>
        <div className="flex flex-col gap-0.5">
          {groups.map((g) => (
            <ProjectGroupBlock
              key={g.key}
              group={g}
              current={isCurrentProject(g, projectName)}
              activeSessionId={activeSessionId}
              collapsed={!!collapsed[g.key]}
              expanded={!!expanded[g.key]}
              menuOpen={menuKey === g.key}
              onHeaderClick={() => {
                onSelectProject?.(g.path || g.name);
                setCollapsed((c) => ({ ...c, [g.key]: !c[g.key] }));
              }}
              onToggleExpanded={() => setExpanded((x) => ({ ...x, [g.key]: !x[g.key] }))}
              onToggleMenu={() => setMenuKey((k) => (k === g.key ? null : g.key))}
              onCloseMenu={closeMenu}
              onNewChat={onNewChat}
              onRemoveProject={onRemoveProject}
              onDeleteChat={onDeleteChat}
              onSelectSession={onSelectSession}
            />
          ))}
        </div>
      </div>

      <div className="flex h-12 shrink-0 items-center gap-2 border-t border-white/8 bg-black/20 px-3">
        <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-white/10 text-[10px] font-semibold text-white">
          {initials}
        </span>
        <span className="min-w-0 flex-1 truncate font-mono text-[11px] text-white/60" data-testid="account-email">
          {shownEmail}
        </span>
        <IconButton label="Settings & Servers" onClick={onOpenSettings} className="text-white/50">
          <Settings size={14} />
        </IconButton>
        <IconButton
          label="Sign out"
          onClick={onSignOut}
          className="text-white/50 hover:bg-rose-500/10 hover:text-rose-400"
        >
          <LogOut size={14} />
        </IconButton>
      </div>
    </aside>
  );
}
