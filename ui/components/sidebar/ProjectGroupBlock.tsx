'use client';

// One project of the sidebar: its header row with the new-conversation and
// options buttons, its menu, and its conversations.

import { Ellipsis, Folder, Plus, Trash2 } from 'lucide-react';
import { type KeyboardEvent, useEffect, useRef } from 'react';
import { joinClassNames } from '@/lib/cn';
import type { ChatSessionSummary } from '@/lib/types';
import { formatRelativeTime, type ProjectGroup } from './project-groups';

export const ITEMS_SHOWN = 8;

type Props = {
  group: ProjectGroup;
  current: boolean;
  activeSessionId: string | null;
  collapsed: boolean;
  expanded: boolean;
  menuOpen: boolean;
  onHeaderClick: () => void;
  onToggleExpanded: () => void;
  onToggleMenu: () => void;
  onCloseMenu: () => void;
  onNewChat: (name: string) => void;
  onRemoveProject?: (key: string) => void;
  onDeleteChat: (id: string) => void;
  onSelectSession: (summary: ChatSessionSummary) => void;
};

const onEnter = (run: () => void) => (e: KeyboardEvent<HTMLElement>) => {
  if (e.target !== e.currentTarget) return;
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    run();
  }
};

export function ProjectGroupBlock(props: Props) {
  const { group, current, activeSessionId, collapsed, expanded, menuOpen } = props;
  const menuArea = useRef<HTMLDivElement | null>(null);
  const { onCloseMenu } = props;

  // A press anywhere outside the menu (and its button) closes it.
  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (e: MouseEvent) => {
      if (menuArea.current && e.target instanceof Node && menuArea.current.contains(e.target)) return;
      onCloseMenu();
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [menuOpen, onCloseMenu]);

  const items = expanded ? group.items : group.items.slice(0, ITEMS_SHOWN);
  const projectKey = group.path || group.name;

  return (
    <div data-testid="project-group" data-project={group.name}>
      <div
        role="button"
        tabIndex={0}
        aria-expanded={!collapsed}
        onClick={props.onHeaderClick}
        onKeyDown={onEnter(props.onHeaderClick)}
        className={joinClassNames(
          'group/header relative flex h-8 cursor-pointer items-center gap-2 rounded-md px-2 text-[12.5px] transition-colors hover:bg-white/5',
          current ? 'bg-white/[0.04] font-semibold text-white' : 'text-[var(--text-soft)]',
        )}
      >
        <Folder size={14} className={joinClassNames('shrink-0', current ? 'text-[var(--accent)]' : 'text-white/40')} />
        <span className="min-w-0 flex-1 truncate">{group.name}</span>
        {group.items.length > 0 && (
          <span className="shrink-0 rounded bg-white/5 px-1.5 font-mono text-[10px] text-white/50" data-testid="count">
            {group.items.length}
          </span>
        )}
        <div ref={menuArea} className="flex shrink-0 items-center gap-0.5">
          <button
            type="button"
            title={`New conversation in ${group.name}`}
            aria-label={`New conversation in ${group.name}`}
            onClick={(e) => {
              e.stopPropagation();
              props.onNewChat(group.name);
            }}
            className="rounded p-0.5 text-white/50 opacity-0 transition-opacity hover:bg-white/10 hover:text-white focus-visible:opacity-100 group-hover/header:opacity-100"
          >
            <Plus size={13} />
          </button>
          <button
            type="button"
            title="Options"
            aria-label="Options"
            aria-expanded={menuOpen}
            onClick={(e) => {
              e.stopPropagation();
              props.onToggleMenu();
            }}
            className={joinClassNames(
              'rounded p-0.5 text-white/50 transition-opacity hover:bg-white/10 hover:text-white focus-visible:opacity-100 group-hover/header:opacity-100',
              menuOpen ? 'bg-white/10 text-white opacity-100' : 'opacity-0',
            )}
          >
            <Ellipsis size={13} />
          </button>
          {menuOpen && (
            <div
              role="menu"
              onClick={(e) => e.stopPropagation()}
              onKeyDown={(e) => e.stopPropagation()}
              className="absolute top-full right-1 z-40 mt-1 w-[176px] rounded-lg border border-white/10 bg-[var(--bg-elevated)] p-1 font-normal shadow-xl"
            >
              <button
                type="button"
                role="menuitem"
                onClick={() => {
                  props.onCloseMenu();
                  props.onNewChat(group.name);
                }}
                className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-[12px] text-[var(--text-soft)] hover:bg-white/5"
              >
                <Plus size={13} className="text-[var(--accent)]" />
                New Conversation
              </button>
              {props.onRemoveProject && (
                <>
                  <div className="my-1 h-px bg-white/8" />
                  <button
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      props.onCloseMenu();
                      props.onRemoveProject?.(projectKey);
                    }}
                    className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-[12px] text-rose-400 hover:bg-rose-500/10"
                  >
                    <Trash2 size={13} />
                    Remove Project
                  </button>
                </>
              )}
            </div>
          )}
        </div>
      </div>

      {!collapsed && (
        <div className="ml-[15px] border-l border-white/8 py-0.5 pl-2">
          {group.items.length === 0 ? (
            <div className="px-2 py-1 text-[11px] italic text-white/30">No conversations yet</div>
          ) : (
            items.map((s) => {
              const active = s.id === activeSessionId;
              return (
                <div
                  key={s.id}
                  role="button"
                  tabIndex={0}
                  data-testid="conversation-row"
                  data-session-id={s.id}
                  aria-current={active ? 'true' : undefined}
                  onClick={() => props.onSelectSession(s)}
                  onKeyDown={onEnter(() => props.onSelectSession(s))}
                  className={joinClassNames(
                    'group/item relative flex h-7 cursor-pointer items-center gap-2 rounded-md px-2 text-[12px] transition-colors hover:bg-white/5',
                    active ? 'bg-white/[0.04] font-semibold text-white' : 'text-[var(--text-muted)]',
                  )}
                >
                  <span className="min-w-0 flex-1 truncate">{s.title}</span>
                  <span className="flex shrink-0 items-center group-hover/item:hidden">
                    {active ? (
                      <span className="h-1.5 w-1.5 rounded-full bg-[var(--accent)]" data-testid="active-dot" />
                    ) : (
                      <span className="font-mono text-[10px] text-white/30">{formatRelativeTime(s.updatedAtMs)}</span>
                    )}
                  </span>
                  <button
                    type="button"
                    title="Delete conversation"
                    aria-label="Delete conversation"
                    onClick={(e) => {
                      e.stopPropagation();
                      props.onDeleteChat(s.id);
                    }}
                    className="absolute right-1.5 rounded p-0.5 text-white/40 opacity-0 transition-opacity hover:bg-rose-500/10 hover:text-rose-400 focus-visible:opacity-100 group-hover/item:opacity-100"
                  >
                    <Trash2 size={12} />
                  </button>
                </div>
              );
            })
          )}
          {group.items.length > ITEMS_SHOWN && (
            <button
              type="button"
              onClick={props.onToggleExpanded}
              className="px-2 py-1 text-[11px] text-white/40 transition-colors hover:text-white/80"
            >
              {expanded ? 'Show less' : `See all (${group.items.length})`}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
