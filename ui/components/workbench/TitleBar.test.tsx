import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const ipc = vi.hoisted(() => ({
  invoke: vi.fn<(cmd: string, args?: Record<string, unknown>) => Promise<unknown>>(),
  windowLabel: vi.fn<() => string | null>(),
}));
vi.mock('@/lib/native/ipc', () => ({ invoke: ipc.invoke, windowLabel: ipc.windowLabel, hasNativeHost: () => true }));

const skills = vi.hoisted(() => ({
  loadSkills: vi.fn(() => [] as { id: string; name?: string; isBuiltin?: boolean; enabled: boolean }[]),
}));
vi.mock('@/lib/skills/store', () => ({ loadSkills: skills.loadSkills }));

import { TitleBar, backendChipLabel, searchButtonText, type TitleBarProps } from './TitleBar';
import { runWindowOperation } from './window-ops';

function renderBar(overrides: Partial<TitleBarProps> = {}) {
  const props: TitleBarProps = {
    projectName: 'proj',
    showSidebar: true,
    onToggleSidebar: vi.fn(),
    onToggleChat: vi.fn(),
    onNewConversation: vi.fn(),
    onOpenFolder: vi.fn(),
    onOpenCommandPalette: vi.fn(),
    onOpenSettings: vi.fn(),
    onOpenSkills: vi.fn(),
    backendSummary: { isAuto: true, url: 'http://127.0.0.1:8787', label: 'Auto (Edge)', region: 'auto' },
    ...overrides,
  };
  const view = render(<TitleBar {...props} />);
  return { props, ...view };
}

const menuButton = (name: string) => screen.getByRole('menuitem', { name });
const openMenu = () => screen.queryByRole('menu');
/** The Skills menu's status rows as drawn: the name, then "Active" when enabled. */
const skillRowsShown = () =>
  [...screen.getByRole('menu').children]
    .filter((r) => r.tagName === 'DIV' && r.className.includes('justify-between'))
    .map((r) => r.textContent);

beforeEach(() => {
  ipc.invoke.mockReset();
  ipc.windowLabel.mockReset();
  ipc.invoke.mockResolvedValue(null);
  ipc.windowLabel.mockReturnValue('main');
  skills.loadSkills.mockReset();
  skills.loadSkills.mockReturnValue([]);
});

describe('texts', () => {
  it.each([
    ['Auto (Edge)', 'Auto'],
    ['EU West', 'EU West'],
    ['Frankfurt (eu) (primary)', 'Frankfurt'],
    ['https://eu.api.example.com', 'https://eu.api.example.com'],
    ['Node(1)', 'Node(1)'],
  ])('backend chip shows %j as %j', (label, shown) => {
    expect(backendChipLabel(label)).toBe(shown);
  });

  it('search button text with and without a project', () => {
    expect(searchButtonText('proj')).toBe('proj — Search files or commands');
    expect(searchButtonText(null)).toBe('Search files or commands…');
    expect(searchButtonText('')).toBe('Search files or commands…');
  });

  it('shows the project label only with a project', () => {
    renderBar({ projectName: null });
    expect(screen.queryByTestId('project-label')).toBeNull();
    expect(screen.getByText('Search files or commands…')).toBeTruthy();
  });

  it('chip and search button call their openers', () => {
    const { props } = renderBar();
    fireEvent.click(screen.getByTitle('Active Backend Region'));
    expect(props.onOpenSettings).toHaveBeenCalledTimes(1);
    expect(screen.getByTitle('Active Backend Region').textContent).toBe('Auto');
    fireEvent.click(screen.getByText('proj — Search files or commands'));
    expect(props.onOpenCommandPalette).toHaveBeenCalledTimes(1);
  });

  it('back and forward are disabled; the sidebar toggle reflects its state', () => {
    const { props, rerender } = renderBar({ showSidebar: true });
    expect((screen.getByTitle('Back') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTitle('Forward') as HTMLButtonElement).disabled).toBe(true);
    const toggle = screen.getByTitle('Toggle Primary Sidebar (Ctrl+B)');
    expect(toggle.className).toContain('text-white/80');
    fireEvent.click(toggle);
    expect(props.onToggleSidebar).toHaveBeenCalledTimes(1);
    rerender(<TitleBar {...props} showSidebar={false} />);
    expect(screen.getByTitle('Toggle Primary Sidebar (Ctrl+B)').className).toContain('text-white/50');
  });
});

describe('menus', () => {
  it('a click toggles; hover switches only while one is open', () => {
    renderBar();
    fireEvent.mouseEnter(menuButton('View'));
    expect(openMenu()).toBeNull();
    fireEvent.click(menuButton('File'));
    expect(screen.getByText('New Conversation')).toBeTruthy();
    fireEvent.mouseEnter(menuButton('View'));
    expect(screen.queryByText('New Conversation')).toBeNull();
    expect(screen.getByText('Toggle AI Chat')).toBeTruthy();
    fireEvent.click(menuButton('View'));
    expect(openMenu()).toBeNull();
  });

  it('a press outside closes, a press inside the drop-down keeps it, Escape closes', () => {
    renderBar();
    fireEvent.click(menuButton('Window'));
    fireEvent.pointerDown(screen.getByRole('separator'));
    expect(openMenu()).not.toBeNull();
    fireEvent.pointerDown(document.body);
    expect(openMenu()).toBeNull();

    fireEvent.click(menuButton('Window'));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(openMenu()).toBeNull();
  });

  it('no document listeners stay behind once the menu is closed', () => {
    const add = vi.spyOn(document, 'addEventListener');
    const remove = vi.spyOn(document, 'removeEventListener');
    renderBar();
    fireEvent.click(menuButton('File'));
    fireEvent.click(menuButton('File'));
    const added = add.mock.calls.filter(([t]) => t === 'pointerdown' || t === 'keydown').map(([t, f]) => [t, f]);
    const removed = remove.mock.calls.filter(([t]) => t === 'pointerdown' || t === 'keydown').map(([t, f]) => [t, f]);
    expect(added).toHaveLength(2);
    expect(removed).toEqual(added);
  });

  it.each([
    ['Vexal', 'Preferences / Settings', 'onOpenSettings'],
    ['File', 'New Conversation', 'onNewConversation'],
    ['File', 'Create Project', 'onOpenFolder'],
    ['File', 'Command Palette', 'onOpenCommandPalette'],
    ['View', 'Toggle Sidebar', 'onToggleSidebar'],
    ['View', 'Toggle AI Chat', 'onToggleChat'],
    ['View', 'Search Files', 'onOpenCommandPalette'],
    ['Skills', 'Manage Skills & Rules…', 'onOpenSkills'],
  ] as const)('%s › %s closes the menu and calls %s', (menu, row, callback) => {
    const spy = vi.fn();
    renderBar({ [callback]: spy });
    fireEvent.click(menuButton(menu));
    fireEvent.click(screen.getByText(row));
    expect(spy).toHaveBeenCalledTimes(1);
    expect(openMenu()).toBeNull();
  });

  it('shows the shortcut hints as text', () => {
    renderBar();
    fireEvent.click(menuButton('File'));
    expect(screen.getByText('Ctrl+Shift+O')).toBeTruthy();
    expect(screen.getByText('Ctrl+Shift+P')).toBeTruthy();
  });

  it('the Skills menu marks only enabled skills as active, read when it opens', () => {
    skills.loadSkills.mockReturnValue([
      { id: 'ui-ux-pro-max', enabled: true },
      { id: 'ponytail', enabled: false },
    ]);
    renderBar();
    fireEvent.click(menuButton('Skills'));
    expect(screen.getByText('Workflow Skills & Rules')).toBeTruthy();
    const rowOf = (name: string) => screen.getByText(name).parentElement as HTMLElement;
    expect(rowOf('UI/UX Pro Max').textContent).toContain('Active');
    expect(rowOf('Ponytail (Pragmatic)').textContent).not.toContain('Active');

    skills.loadSkills.mockReturnValue([{ id: 'ponytail', enabled: true }]);
    fireEvent.click(menuButton('Skills'));
    fireEvent.click(menuButton('Skills'));
    expect(rowOf('UI/UX Pro Max').textContent).not.toContain('Active');
    expect(rowOf('Ponytail (Pragmatic)').textContent).toContain('Active');
  });

  it('the Skills menu lists imported skills after the two built-ins, and forgets an uninstalled one', () => {
    skills.loadSkills.mockReturnValue([
      { id: 'ui-ux-pro-max', name: 'UI/UX Pro Max', isBuiltin: true, enabled: true },
      { id: 'ponytail', name: 'Ponytail (Pragmatic Senior Coder)', isBuiltin: true, enabled: true },
      { id: 'team-rules', name: 'Team Rules', isBuiltin: false, enabled: true },
      { id: 'draft', name: 'Draft Rules', isBuiltin: false, enabled: false },
    ]);
    renderBar();
    fireEvent.click(menuButton('Skills'));
    expect(skillRowsShown()).toEqual([
      'UI/UX Pro MaxActive',
      'Ponytail (Pragmatic)Active',
      'Team RulesActive',
      'Draft Rules',
    ]);

    skills.loadSkills.mockReturnValue([{ id: 'ponytail', name: 'Ponytail', isBuiltin: true, enabled: true }]);
    fireEvent.click(menuButton('Skills'));
    fireEvent.click(menuButton('Skills'));
    expect(skillRowsShown()).toEqual(['UI/UX Pro Max', 'Ponytail (Pragmatic)Active']);
  });

  it('the Skills menu draws the current rows in the update that opens it, never those of its last opening', async () => {
    const teamRules = (enabled: boolean) => [{ id: 'team-rules', name: 'Team Rules', enabled }];
    skills.loadSkills.mockReturnValue(teamRules(true));
    renderBar();
    fireEvent.click(menuButton('Skills'));
    fireEvent.click(menuButton('Skills'));
    skills.loadSkills.mockReturnValue(teamRules(false));
    // A click as the browser delivers it, outside act(): what the page shows
    // once the click's own work is done, before any later task of React's.
    const scope = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const actEnvironment = scope.IS_REACT_ACT_ENVIRONMENT;
    scope.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      menuButton('Skills').click();
      for (let i = 0; i < 10; i++) await Promise.resolve();
      expect(skillRowsShown()).toEqual(['UI/UX Pro Max', 'Ponytail (Pragmatic)', 'Team Rules']);
    } finally {
      scope.IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
  });
});

describe('window operations', () => {
  it('the app command alone when it answers', async () => {
    await runWindowOperation('minimize');
    expect(ipc.invoke.mock.calls).toEqual([['minimize_window']]);
  });

  it.each([
    ['minimize', 'minimize_window', 'plugin:window|minimize'],
    ['toggle_maximize', 'toggle_maximize_window', 'plugin:window|toggle_maximize'],
    ['close', 'close_window', 'plugin:window|close'],
  ] as const)('%s falls back to the window API with the current label', async (op, appCmd, fallback) => {
    ipc.invoke.mockRejectedValueOnce('Command not allowed');
    await runWindowOperation(op);
    expect(ipc.invoke.mock.calls).toEqual([[appCmd], [fallback, { label: 'main' }]]);
  });

  it('when both fail nothing is thrown or logged', async () => {
    ipc.invoke.mockRejectedValue('native host not available');
    const logs = [vi.spyOn(console, 'error'), vi.spyOn(console, 'warn'), vi.spyOn(console, 'log')];
    await expect(runWindowOperation('close')).resolves.toBeUndefined();
    ipc.windowLabel.mockReturnValue(null);
    await expect(runWindowOperation('close')).resolves.toBeUndefined();
    for (const spy of logs) expect(spy).not.toHaveBeenCalled();
  });

  it('buttons and Window menu rows run the operations', async () => {
    renderBar();
    fireEvent.click(screen.getByTitle('Minimize'));
    fireEvent.click(screen.getByTitle('Maximize'));
    fireEvent.click(screen.getByTitle('Close'));
    fireEvent.click(menuButton('Window'));
    fireEvent.click(screen.getByText('Toggle Maximize'));
    await waitFor(() =>
      expect(ipc.invoke.mock.calls.map(([c]) => c)).toEqual([
        'minimize_window',
        'toggle_maximize_window',
        'close_window',
        'toggle_maximize_window',
      ]),
    );
  });

  it('a double click on the free area toggles maximize once; on a button or menu it does not', async () => {
    const { container } = renderBar();
    const bar = container.firstElementChild as HTMLElement;
    fireEvent.doubleClick(screen.getByText('proj — Search files or commands'));
    fireEvent.doubleClick(menuButton('File'));
    fireEvent.doubleClick(screen.getByTitle('Active Backend Region'));
    await act(async () => {});
    expect(ipc.invoke).not.toHaveBeenCalled();
    fireEvent.doubleClick(bar);
    fireEvent.doubleClick(screen.getByTestId('project-label'));
    await waitFor(() =>
      expect(ipc.invoke.mock.calls).toEqual([['toggle_maximize_window'], ['toggle_maximize_window']]),
    );
  });

  it('marks the bar, the left group and the centre as drag regions', () => {
    const { container } = renderBar();
    const regions = container.querySelectorAll('[data-vexal-drag-region]');
    expect(regions).toHaveLength(3);
    expect(regions[0]).toBe(container.firstElementChild);
    expect(regions[2].contains(screen.getByText('proj — Search files or commands'))).toBe(true);
    expect(regions[1].contains(menuButton('Vexal'))).toBe(true);
  });
});
