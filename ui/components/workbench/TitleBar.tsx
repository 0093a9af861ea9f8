'use client';

// The frameless window's own title bar: five drop-down menus, the sidebar
// toggle, the project name, the search button, the backend chip and the window
// buttons. It also marks the areas by which the window is dragged.

import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { Blocks, ChevronLeft, ChevronRight, Minus, PanelLeft, Search, Square, X } from 'lucide-react';
import { joinClassNames } from '@/lib/cn';
import type { BackendSummary } from '@/lib/backend-nodes';
import { loadSkills } from '@/lib/skills/store';
import { closeWindow, minimizeWindow, toggleMaximizeWindow } from '@/components/workbench/window-ops';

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

export type MenuId = 'vexal' | 'file' | 'view' | 'skills' | 'window';

/** The host's page script starts a window drag on a press on the bare background of such an element. */
export const DRAG_REGION_ATTRIBUTE = 'data-vexal-drag-region';
const dragRegion = { [DRAG_REGION_ATTRIBUTE]: '' };

/** The two built-in skills the Skills menu names, by id. */
export const MENU_SKILLS = [
  { id: 'ui-ux-pro-max', name: 'UI/UX Pro Max' },
  { id: 'ponytail', name: 'Ponytail (Pragmatic)' },
] as const;

/** The backend label as the chip shows it: everything from the first " (" dropped. */
export function backendChipLabel(label: string): string {
  const cut = label.indexOf(' (');
  return cut >= 0 ? label.slice(0, cut) : label;
}

export function searchButtonText(projectName: string | null): string {
  return projectName ? `${projectName} — Search files or commands` : 'Search files or commands…';
}

type MenuRow =
  | { kind: 'item'; label: string; hint?: string; action: () => void; danger?: boolean }
  | { kind: 'separator' }
  | { kind: 'heading'; label: string }
  | { kind: 'status'; label: string; active: boolean };

type MenuDef = { id: MenuId; button: ReactNode; minWidth: number; rows: MenuRow[] };

type SkillStatus = { id: string; name: string; isBuiltin?: boolean; enabled: boolean };

/**
 * The Skills menu's rows: the two built-in skills under their short names,
 * then every imported skill by its name; each marked active when enabled.
 */
export function skillMenuRows(skills: readonly SkillStatus[]): { label: string; active: boolean }[] {
  const builtinIds = new Set<string>(MENU_SKILLS.map((m) => m.id));
  const byId = new Map(skills.map((s) => [s.id, s]));
  return [
    ...MENU_SKILLS.map((m) => ({ label: m.name, active: byId.get(m.id)?.enabled === true })),
    ...skills
      .filter((s) => !s.isBuiltin && !builtinIds.has(s.id))
      .map((s) => ({ label: s.name, active: s.enabled === true })),
  ];
}

function readSkillMenuRows(): { label: string; active: boolean }[] {
  try {
    return skillMenuRows(loadSkills());
  } catch {
    return skillMenuRows([]);
  }
}

export function TitleBar({
  projectName,
  showSidebar,
  onToggleSidebar,
  onToggleChat,
  onNewConversation,
  onOpenFolder,
  onOpenCommandPalette,
  onOpenSettings,
  onOpenSkills,
  backendSummary,
}: TitleBarProps) {
  const [openMenu, setOpenMenu] = useState<MenuId | null>(null);
  const [skillRows, setSkillRows] = useState(() => skillMenuRows([]));
  const menuBarRef = useRef<HTMLDivElement>(null);

  // While a menu is open: a press outside the menu bar or Escape closes it.
  useEffect(() => {
    if (openMenu === null) return;
    const onPointerDown = (e: PointerEvent) => {
      const bar = menuBarRef.current;
      if (bar && e.target instanceof Node && bar.contains(e.target)) return;
      setOpenMenu(null);
    };
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpenMenu(null);
    };
    document.addEventListener('pointerdown', onPointerDown);
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('pointerdown', onPointerDown);
      document.removeEventListener('keydown', onKeyDown);
    };
  }, [openMenu]);

  // The Skills menu tells the skills' real state, read each time it opens, in
  // the same update that opens it: a read in an effect after it would let the
  // menu show the rows of its last opening until the next render.
  const showMenu = (id: MenuId | null) => {
    if (id === 'skills') setSkillRows(readSkillMenuRows());
    setOpenMenu(id);
  };

  const menus: MenuDef[] = [
    {
      id: 'vexal',
      button: <span className="font-medium">Vexal</span>,
      minWidth: 200,
      rows: [{ kind: 'item', label: 'Preferences / Settings', hint: 'Ctrl+,', action: onOpenSettings }],
    },
    {
      id: 'file',
      button: 'File',
      minWidth: 220,
      rows: [
        { kind: 'item', label: 'New Conversation', hint: 'Ctrl+Shift+O', action: onNewConversation },
        { kind: 'item', label: 'Create Project', action: onOpenFolder },
        { kind: 'separator' },
        { kind: 'item', label: 'Command Palette', hint: 'Ctrl+Shift+P', action: onOpenCommandPalette },
      ],
    },
    {
      id: 'view',
      button: 'View',
      minWidth: 200,
      rows: [
        { kind: 'item', label: 'Toggle Sidebar', hint: 'Ctrl+B', action: onToggleSidebar },
        { kind: 'item', label: 'Toggle AI Chat', action: onToggleChat },
        { kind: 'item', label: 'Search Files', hint: 'Ctrl+P', action: onOpenCommandPalette },
      ],
    },
    {
      id: 'skills',
      button: (
        <span className="flex items-center gap-1">
          <Blocks size={11} className="opacity-70" />
          Skills
        </span>
      ),
      minWidth: 240,
      rows: [
        { kind: 'heading', label: 'Workflow Skills & Rules' },
        ...skillRows.map((r): MenuRow => ({ kind: 'status', label: r.label, active: r.active })),
        { kind: 'separator' },
        { kind: 'item', label: 'Manage Skills & Rules…', hint: '⌘,', action: onOpenSkills },
      ],
    },
    {
      id: 'window',
      button: 'Window',
      minWidth: 180,
      rows: [
        { kind: 'item', label: 'Minimize', action: () => void minimizeWindow() },
        { kind: 'item', label: 'Toggle Maximize', action: () => void toggleMaximizeWindow() },
        { kind: 'separator' },
        { kind: 'item', label: 'Close Window', action: () => void closeWindow(), danger: true },
      ],
    },
  ];

  // A double click on the bar's free area toggles maximize once; one on a
  // button or a menu does not (it is two clicks on that control).
  const onDoubleClick = (e: ReactMouseEvent<HTMLDivElement>) => {
    const target = e.target;
    if (target instanceof Element && target.closest('button, [data-menubar]')) return;
    void toggleMaximizeWindow();
  };

  return (
    <div
      {...dragRegion}
      onDoubleClick={onDoubleClick}
      className="relative z-[45] flex h-9 w-full shrink-0 items-center border-b border-white/8 bg-[var(--bg-sidebar)] text-[12px] text-[var(--text-soft)] select-none"
    >
      <div {...dragRegion} className="flex h-full min-w-0 shrink-0 items-center">
        <div ref={menuBarRef} data-menubar="" role="menubar" className="flex h-full items-center pl-1.5">
          {menus.map((menu) => (
            <div key={menu.id} className="relative h-full">
              <button
                type="button"
                role="menuitem"
                aria-haspopup="menu"
                aria-expanded={openMenu === menu.id}
                onClick={() => showMenu(openMenu === menu.id ? null : menu.id)}
                onMouseEnter={() => {
                  if (openMenu !== null && openMenu !== menu.id) showMenu(menu.id);
                }}
                className={joinClassNames(
                  'flex h-full items-center rounded-sm px-2.5 hover:bg-white/6',
                  openMenu === menu.id && 'bg-white/10 text-white',
                )}
              >
                {menu.button}
              </button>
              {openMenu === menu.id && <MenuDropDown menu={menu} onChoose={() => setOpenMenu(null)} />}
            </div>
          ))}
        </div>
        <div className="mx-1.5 flex h-5 items-center gap-0.5 border-l border-white/10 pl-1.5">
          <button
            type="button"
            title="Toggle Primary Sidebar (Ctrl+B)"
            aria-label="Toggle Primary Sidebar (Ctrl+B)"
            onClick={onToggleSidebar}
            className={joinClassNames(
              'flex h-6 w-6 items-center justify-center rounded hover:bg-white/8',
              showSidebar ? 'text-white/80' : 'text-white/50',
            )}
          >
            <PanelLeft size={14} />
          </button>
          <button
            type="button"
            title="Back"
            aria-label="Back"
            disabled
            className="flex h-6 w-6 cursor-not-allowed items-center justify-center text-white/20"
          >
            <ChevronLeft size={14} />
          </button>
          <button
            type="button"
            title="Forward"
            aria-label="Forward"
            disabled
            className="flex h-6 w-6 cursor-not-allowed items-center justify-center text-white/20"
          >
            <ChevronRight size={14} />
          </button>
        </div>
        {projectName ? (
          <span data-testid="project-label" className="ml-1 max-w-[200px] truncate text-[11px] text-white/60">
            {`\u{1F4C1} ${projectName}`}
          </span>
        ) : null}
      </div>

      <div {...dragRegion} className="flex h-full min-w-0 flex-1 items-center justify-center px-3">
        <button
          type="button"
          onClick={onOpenCommandPalette}
          className="flex h-[26px] w-full max-w-[380px] min-w-0 items-center gap-2 rounded-md border border-white/8 bg-white/4 px-2.5 text-white/50 hover:bg-white/8 hover:text-white/70"
        >
          <Search size={13} className="shrink-0" />
          <span className="min-w-0 flex-1 truncate text-left">{searchButtonText(projectName)}</span>
          <kbd className="shrink-0 rounded border border-white/10 bg-white/5 px-1 font-mono text-[10px] text-white/50">
            Ctrl+P
          </kbd>
        </button>
      </div>

      <div className="flex h-full shrink-0 items-center">
        <button
          type="button"
          title="Active Backend Region"
          onClick={onOpenSettings}
          className="mr-2 flex h-[22px] items-center gap-1.5 rounded-md border border-white/8 px-2 hover:bg-white/6"
        >
          <span className="h-1.5 w-1.5 shrink-0 rounded-full bg-emerald-400" />
          <span className="max-w-[120px] truncate font-mono text-[11px]">{backendChipLabel(backendSummary.label)}</span>
        </button>
        <button
          type="button"
          title="Minimize"
          aria-label="Minimize"
          onClick={() => void minimizeWindow()}
          className="flex h-9 w-11 items-center justify-center hover:bg-white/8"
        >
          <Minus size={13} />
        </button>
        <button
          type="button"
          title="Maximize"
          aria-label="Maximize"
          onClick={() => void toggleMaximizeWindow()}
          className="flex h-9 w-11 items-center justify-center hover:bg-white/8"
        >
          <Square size={11} />
        </button>
        <button
          type="button"
          title="Close"
          aria-label="Close"
          onClick={() => void closeWindow()}
          className="flex h-9 w-11 items-center justify-center hover:bg-[#e81123] hover:text-white"
        >
          <X size={14} />
        </button>
      </div>
    </div>
  );
}

function MenuDropDown({ menu, onChoose }: { menu: MenuDef; onChoose: () => void }) {
  return (
    <div
      role="menu"
      style={{ minWidth: menu.minWidth }}
      className="absolute top-[calc(100%+4px)] left-0 z-[70] rounded-lg border border-white/12 bg-[var(--bg-popover)] py-1 shadow-2xl shadow-black/60"
    >
      {menu.rows.map((row, i) => {
        switch (row.kind) {
          case 'separator':
            return <div key={i} role="separator" className="my-1 h-px bg-white/8" />;
          case 'heading':
            return (
              <div key={i} className="px-3 pt-1.5 pb-1 font-mono text-[10px] tracking-wider text-white/35 uppercase">
                {row.label}
              </div>
            );
          case 'status':
            return (
              <div key={i} className="flex items-center justify-between gap-3 px-3 py-1.5 text-white/70">
                <span className="truncate">{row.label}</span>
                {row.active && (
                  <span className="rounded-full bg-emerald-500/15 px-1.5 py-px text-[10px] font-medium text-emerald-400">
                    Active
                  </span>
                )}
              </div>
            );
          default:
            return (
              <button
                key={i}
                type="button"
                role="menuitem"
                onClick={() => {
                  // Close first, then act: the action may open a view above the bar.
                  onChoose();
                  row.action();
                }}
                className={joinClassNames(
                  'mx-1 flex w-[calc(100%-8px)] items-center justify-between gap-4 rounded-md px-2 py-1.5 text-left',
                  row.danger ? 'text-rose-400 hover:bg-rose-500/15' : 'hover:bg-white/8',
                )}
              >
                <span className="truncate">{row.label}</span>
                {row.hint && <span className="shrink-0 font-mono text-[10px] text-white/35">{row.hint}</span>}
              </button>
            );
        }
      })}
    </div>
  );
}

export default TitleBar;
