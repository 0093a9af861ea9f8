import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ChatSessionSummary } from '@/lib/types';
import { ConversationSidebar, type ConversationSidebarProps } from './ConversationSidebar';
import {
  formatRelativeTime,
  groupSessionsByProject,
  isCurrentProject,
  normalizeProjectPath,
  projectBaseName,
} from './project-groups';

const s = (id: string, projectName: string | null, projectPath: string | null, updatedAtMs = 1, title = id) =>
  ({ id, title, projectName, projectPath, updatedAtMs }) as ChatSessionSummary;
const kp = (name: string, path: string) => ({ name, path, lastOpened: 0 });
const shape = (groups: ReturnType<typeof groupSessionsByProject>) =>
  groups.map((g) => [g.name, g.path ?? null, g.items.map((i) => i.id)]);

describe('paths', () => {
  it.each([
    ['C:\\Proj\\App\\', 'c:/proj/app', 'App'],
    ['/home/u/app//', '/home/u/app', 'app'],
    ['app', 'app', 'app'],
    ['', '', ''],
  ])('%j → %j, base %j', (path, normal, base) => {
    expect(normalizeProjectPath(path)).toBe(normal);
    expect(projectBaseName(path)).toBe(base);
  });
});

describe('groupSessionsByProject', () => {
  it.each([
    [
      'back slashes and capitals match a forward-slash path',
      [kp('App', 'C:\\Proj\\App\\')],
      null,
      [s('a', 'x', 'c:/proj/app')],
      [['App', 'C:\\Proj\\App\\', ['a']]],
    ],
    [
      'two folders of one name form one group, the first',
      [kp('app', '/x/app'), kp('app', '/y/app')],
      null,
      [s('a', 'app', '/y/app'), s('b', 'app', '/x/app')],
      [['app', '/x/app', ['a', 'b']]],
    ],
    [
      'a conversation of no known project is not listed',
      [kp('app', '/x/app')],
      null,
      [s('a', null, null), s('b', 'other', '/z/other')],
      [['app', '/x/app', []]],
    ],
    [
      'the current project is added last and adopts the path of its first conversation',
      [kp('lib', '/x/lib')],
      'site',
      [s('a', 'site', '/w/site'), s('b', 'renamed', '/w/site')],
      [
        ['lib', '/x/lib', []],
        ['site', '/w/site', ['a', 'b']],
      ],
    ],
    [
      'items newest first, missing times last, equal times in order',
      [kp('app', '/x/app')],
      null,
      [s('old', 'app', null, 5), s('none', 'app', null, 0), s('new', 'app', null, 9), s('old2', 'app', null, 5)],
      [['app', '/x/app', ['new', 'old', 'old2', 'none']]],
    ],
    [
      'a known project without a name is named after its folder',
      [kp('', '/x/tools')],
      null,
      [],
      [['tools', '/x/tools', []]],
    ],
  ])('%s', (_name, known, current, sessions, expected) => {
    expect(shape(groupSessionsByProject(known, current, sessions))).toEqual(expected);
  });
});

describe('isCurrentProject', () => {
  it.each([
    [{ name: 'App', path: '/x/y' }, 'app', true],
    [{ name: 'z', path: '/x/app/' }, 'app', true],
    [{ name: 'z', path: '/x/webapp' }, 'app', false],
    [{ name: 'z', path: 'app' }, 'app', true],
    [{ name: 'app' }, null, false],
  ])('%j with %j → %s', (g, name, expected) => {
    expect(isCurrentProject({ key: 'k', items: [], ...g }, name)).toBe(expected);
  });
});

describe('formatRelativeTime', () => {
  const now = 10_000_000_000_000;
  const MIN = 60_000;
  it.each([
    [59 * 1000, 'now'],
    [59 * MIN, '59m'],
    [(23 * 60 + 59) * MIN, '23h'],
    [29 * 24 * 60 * MIN, '29d'],
    [30 * 24 * 60 * MIN, '1mo'],
    [365 * 24 * 60 * MIN, '12mo'],
    [-5 * MIN, 'now'],
  ])('%i ms ago → %s', (ago, text) => {
    expect(formatRelativeTime(now - ago, now)).toBe(text);
  });
  it('no time → ""', () => {
    expect(formatRelativeTime(0, now)).toBe('');
    expect(formatRelativeTime(undefined, now)).toBe('');
  });
});

function renderSidebar(overrides: Partial<ConversationSidebarProps> = {}) {
  const props: ConversationSidebarProps = {
    email: 'lin@example.com',
    projectName: 'app',
    knownProjects: [kp('app', '/x/app'), kp('lib', '/x/lib')],
    sessions: [s('a1', 'app', '/x/app', 2, 'Fix the parser'), s('l1', 'lib', '/x/lib', 1, 'Docs')],
    activeSessionId: 'a1',
    onOpenFolder: vi.fn(),
    onSelectProject: vi.fn(),
    onRemoveProject: vi.fn(),
    onNewChat: vi.fn(),
    onDeleteChat: vi.fn(),
    onSelectSession: vi.fn(),
    onSignOut: vi.fn(),
    onOpenSettings: vi.fn(),
    ...overrides,
  };
  return { props, ...render(<ConversationSidebar {...props} />) };
}
const group = (name: string) => document.querySelector(`[data-project="${name}"]`) as HTMLElement;

describe('ConversationSidebar', () => {
  it('a search keeps every group; one without matches says so and shows no count', () => {
    renderSidebar();
    fireEvent.click(screen.getByRole('button', { name: 'Conversation History' }));
    fireEvent.change(screen.getByPlaceholderText('Search conversations…'), { target: { value: '  PARSER ' } });
    expect(within(group('app')).getByText('Fix the parser')).toBeTruthy();
    expect(within(group('app')).getByTestId('count').textContent).toBe('1');
    expect(within(group('lib')).getByText('No conversations yet')).toBeTruthy();
    expect(within(group('lib')).queryByTestId('count')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    expect(within(group('lib')).getByText('Docs')).toBeTruthy();
  });

  it('Ctrl+K closes the box and keeps the filter; Conversation History closes and clears it', () => {
    renderSidebar();
    fireEvent.keyDown(window, { key: 'k', ctrlKey: true });
    fireEvent.change(screen.getByPlaceholderText('Search conversations…'), { target: { value: 'docs' } });
    const event = new KeyboardEvent('keydown', { key: 'K', metaKey: true, cancelable: true });
    act(() => {
      window.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    expect(screen.queryByPlaceholderText('Search conversations…')).toBeNull();
    expect(within(group('app')).getByText('No conversations yet')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Conversation History' }));
    fireEvent.click(screen.getByRole('button', { name: 'Conversation History' }));
    expect(within(group('app')).getByText('Fix the parser')).toBeTruthy();
  });

  it('the search field takes the focus 50 ms after opening', () => {
    vi.useFakeTimers();
    try {
      renderSidebar();
      fireEvent.click(screen.getByRole('button', { name: 'Filter / Search' }));
      const input = screen.getByPlaceholderText('Search conversations…');
      expect(document.activeElement).not.toBe(input);
      act(() => vi.advanceTimersByTime(50));
      expect(document.activeElement).toBe(input);
    } finally {
      vi.useRealTimers();
    }
  });

  it('nine conversations show eight and "See all (9)", then all and "Show less"', () => {
    const many = Array.from({ length: 9 }, (_, i) => s(`c${i}`, 'app', '/x/app', 100 - i));
    renderSidebar({ sessions: many });
    expect(within(group('app')).getAllByTestId('conversation-row').length).toBe(8);
    fireEvent.click(screen.getByRole('button', { name: 'See all (9)' }));
    expect(within(group('app')).getAllByTestId('conversation-row').length).toBe(9);
    fireEvent.click(screen.getByRole('button', { name: 'Show less' }));
    expect(within(group('app')).getAllByTestId('conversation-row').length).toBe(8);
  });

  it('the delete button deletes without selecting the row; a row click selects', () => {
    const { props } = renderSidebar();
    const row = within(group('app')).getByTestId('conversation-row');
    fireEvent.click(within(row).getByRole('button', { name: 'Delete conversation' }));
    expect(props.onDeleteChat).toHaveBeenCalledWith('a1');
    expect(props.onSelectSession).not.toHaveBeenCalled();
    fireEvent.click(row);
    expect(props.onSelectSession).toHaveBeenCalledWith(props.sessions[0]);
  });

  it('the current conversation shows the dot instead of its age', () => {
    renderSidebar();
    expect(within(group('app')).getByTestId('active-dot')).toBeTruthy();
    expect(within(group('lib')).queryByTestId('active-dot')).toBeNull();
  });

  it('a header click selects the project and folds its list; its buttons act alone', () => {
    const { props } = renderSidebar();
    const header = within(group('app')).getAllByRole('button')[0];
    fireEvent.click(header);
    expect(props.onSelectProject).toHaveBeenCalledWith('/x/app');
    expect(within(group('app')).queryByTestId('conversation-row')).toBeNull();
    fireEvent.click(within(group('app')).getByRole('button', { name: 'New conversation in app' }));
    expect(props.onNewChat).toHaveBeenCalledWith('app');
    expect(props.onSelectProject).toHaveBeenCalledTimes(1);
    fireEvent.click(header);
    expect(within(group('app')).getByTestId('conversation-row')).toBeTruthy();
  });

  it('one options menu at a time; its entries act and close it; a press outside closes it', () => {
    const { props } = renderSidebar();
    fireEvent.click(within(group('app')).getByRole('button', { name: 'Options' }));
    fireEvent.click(within(group('lib')).getByRole('button', { name: 'Options' }));
    expect(screen.getAllByRole('menu').length).toBe(1);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Remove Project' }));
    expect(props.onRemoveProject).toHaveBeenCalledWith('/x/lib');
    expect(screen.queryByRole('menu')).toBeNull();
    fireEvent.click(within(group('app')).getByRole('button', { name: 'Options' }));
    fireEvent.mouseDown(screen.getByText('Projects'));
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('without a remove callback the menu offers only a new conversation', () => {
    const { props } = renderSidebar({ onRemoveProject: undefined });
    fireEvent.click(within(group('app')).getByRole('button', { name: 'Options' }));
    expect(screen.queryByRole('menuitem', { name: 'Remove Project' })).toBeNull();
    fireEvent.click(screen.getByRole('menuitem', { name: 'New Conversation' }));
    expect(props.onNewChat).toHaveBeenCalledWith('app');
  });

  it('top and footer buttons', () => {
    const { props } = renderSidebar({ projectName: null });
    fireEvent.click(screen.getByRole('button', { name: 'New Conversation' }));
    expect(props.onNewChat).toHaveBeenCalledWith();
    fireEvent.click(screen.getByRole('button', { name: 'Open / Add Project Folder' }));
    expect(props.onOpenFolder).toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Settings & Servers' }));
    expect(props.onOpenSettings).toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    expect(props.onSignOut).toHaveBeenCalled();
    expect(screen.getByText('LI')).toBeTruthy();
    expect(screen.getByTestId('account-email').textContent).toBe('lin@example.com');
  });

  it('without an e-mail address the footer still says who is signed in', () => {
    renderSidebar({ email: undefined });
    expect(screen.getByTestId('account-email').textContent).toBe('Signed in');
  });
});
