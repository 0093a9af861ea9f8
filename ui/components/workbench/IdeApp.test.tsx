import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '@/test-support/deferred';

// --- fakes of the other subsystems, the channel and the child views ----------

const backend = vi.hoisted(() => ({
  loadIdeSession: vi.fn(),
  clearIdeSession: vi.fn(),
  createChatSession: vi.fn(),
  pushSessionContext: vi.fn(),
  getBackendSummary: vi.fn(),
}));
const chatHistory = vi.hoisted(() => ({
  listChatSessions: vi.fn(),
  clearChatHistory: vi.fn(),
  setChatProject: vi.fn(),
}));
const sessionContext = vi.hoisted(() => ({
  fetchAvailableTools: vi.fn(),
  buildSkillsPrompt: vi.fn(),
}));
const host = vi.hoisted(() => ({
  isDesktopHost: vi.fn(),
  invoke: vi.fn(),
  pickFolder: vi.fn(),
  readFileBytes: vi.fn(),
  saveTextFile: vi.fn(),
  listen: vi.fn(),
}));
// Each child view records its latest props, so tests can call its callbacks.
const views = vi.hoisted(() => {
  // biome-ignore lint/suspicious/noExplicitAny: each view has its own props; tests call them as they know them
  const props: Record<string, any> = {};
  const renders: Record<string, number> = {};
  const make = (name: string) => async () => {
    const { createElement } = await import('react');
    return {
      [name]: (p: unknown) => {
        props[name] = p;
        renders[name] = (renders[name] ?? 0) + 1;
        return createElement('div', { 'data-testid': name });
      },
    };
  };
  return { props, renders, make };
});

vi.mock('@/lib/ide-session', () => ({
  loadIdeSession: backend.loadIdeSession,
  clearIdeSession: backend.clearIdeSession,
}));
vi.mock('@/lib/backend-client', async (importOriginal) => ({
  BackendRefusal: (await importOriginal<typeof import('@/lib/backend-client')>()).BackendRefusal,
  createChatSession: backend.createChatSession,
  pushSessionContext: backend.pushSessionContext,
}));
vi.mock('@/lib/backend-nodes', () => ({ getBackendSummary: backend.getBackendSummary }));
vi.mock('@/lib/chat/history', () => chatHistory);
vi.mock('@/lib/bridge/client', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/lib/bridge/client')>()),
  fetchAvailableTools: sessionContext.fetchAvailableTools,
}));
vi.mock('@/lib/skills/store', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/lib/skills/store')>()),
  buildSkillsPrompt: sessionContext.buildSkillsPrompt,
}));
vi.mock('@/lib/native/desktop', () => ({ isDesktopHost: host.isDesktopHost }));
vi.mock('@/lib/native/ipc', () => ({ invoke: host.invoke, listen: host.listen, hasNativeHost: () => true }));
// The editor's own file module is real; the files it reads and writes are these stand-ins.
vi.mock('@/lib/workspace-files', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/lib/workspace-files')>()),
  pickFolder: host.pickFolder,
  readFileBytes: host.readFileBytes,
  saveTextFile: host.saveTextFile,
}));
vi.mock('@/components/auth/LoginScreen', views.make('LoginScreen'));
vi.mock('@/components/sidebar/ConversationSidebar', views.make('ConversationSidebar'));
vi.mock('@/components/chat/ChatPanel', views.make('ChatPanel'));
vi.mock('@/components/workbench/TitleBar', views.make('TitleBar'));
vi.mock('@/components/workbench/EditorPane', views.make('EditorPane'));
vi.mock('@/components/workbench/QuickOpen', views.make('QuickOpen'));
vi.mock('@/components/settings/SettingsDialog', views.make('SettingsDialog'));

import IdeApp from './IdeApp';
import { ACTIVE_ROOT_KEY, RECENT_PROJECTS_KEY } from './hooks/useProjects';

// --- helpers ------------------------------------------------------------------

const SESSION = { token: 'tok', user: { email: 'ada@example.com', plan: 'pro', extra: 1 } };
const TOOLS = [{ name: 'read_file', description: '', inputSchema: {}, serverId: 'builtin', serverName: 'Built-in' }];
const SUMMARY = { isAuto: true, url: 'https://api', label: 'Auto (Edge)', region: 'auto' };

const utf8 = (text: string) => new TextEncoder().encode(text);

/** Runs fn and lets every promise chain it started settle. */
async function run(fn: () => unknown = () => undefined) {
  await act(async () => {
    fn();
    await new Promise((r) => setTimeout(r, 0));
  });
}

let idCounter = 0;

function storeProjects(recents: unknown, active?: string) {
  window.localStorage.setItem(RECENT_PROJECTS_KEY, typeof recents === 'string' ? recents : JSON.stringify(recents));
  if (active !== undefined) window.localStorage.setItem(ACTIVE_ROOT_KEY, active);
}

function storedRecents() {
  return JSON.parse(window.localStorage.getItem(RECENT_PROJECTS_KEY) ?? 'null');
}

async function start() {
  const utils = render(<IdeApp />);
  await run();
  return utils;
}

const sidebar = () => views.props.ConversationSidebar;
const chat = () => views.props.ChatPanel;
const editor = () => views.props.EditorPane;

beforeEach(() => {
  vi.resetAllMocks();
  for (const key of Object.keys(views.props)) delete views.props[key];
  idCounter = 0;
  backend.loadIdeSession.mockResolvedValue(SESSION);
  backend.clearIdeSession.mockResolvedValue(undefined);
  backend.createChatSession.mockImplementation(async () => ({ session: { id: `s${++idCounter}` } }));
  backend.pushSessionContext.mockResolvedValue(undefined);
  backend.getBackendSummary.mockReturnValue(SUMMARY);
  chatHistory.listChatSessions.mockResolvedValue([]);
  chatHistory.clearChatHistory.mockResolvedValue(undefined);
  chatHistory.setChatProject.mockResolvedValue(undefined);
  sessionContext.fetchAvailableTools.mockResolvedValue(TOOLS);
  sessionContext.buildSkillsPrompt.mockReturnValue('SKILLS');
  host.isDesktopHost.mockReturnValue(false);
  host.invoke.mockResolvedValue(null);
  host.listen.mockResolvedValue(() => undefined);
  host.pickFolder.mockResolvedValue(null);
  host.readFileBytes.mockImplementation(async (path: string) => utf8(`text of ${path}`));
  host.saveTextFile.mockResolvedValue(undefined);
});

afterEach(() => {
  vi.useRealTimers();
});

// --- start ----------------------------------------------------------------------

describe('start', () => {
  it('shows the loading element until the stored session is known, then the workbench', async () => {
    const load = deferred<typeof SESSION | null>();
    backend.loadIdeSession.mockReturnValue(load.promise);
    const { container } = render(<IdeApp />);
    await run();
    expect(container.textContent).toBe('Loading…');
    // A picture over 32 x 32 px, so the engine paints this first screen at once.
    const picture = container.querySelector('svg');
    expect(Number(picture?.getAttribute('width'))).toBeGreaterThan(32);
    expect(Number(picture?.getAttribute('height'))).toBeGreaterThan(32);
    expect(screen.queryByTestId('TitleBar')).toBeNull();
    await run(() => load.resolve(SESSION));
    expect(screen.getByTestId('TitleBar')).toBeTruthy();
    expect(chat().token).toBe('tok');
    expect(sidebar().email).toBe('ada@example.com');
    expect(views.props.SettingsDialog).toMatchObject({
      email: 'ada@example.com',
      plan: 'pro',
      token: 'tok',
      open: false,
    });
    expect(views.props.TitleBar.backendSummary).toBe(SUMMARY);
  });

  it.each([
    ['no stored session', () => backend.loadIdeSession.mockResolvedValue(null)],
    ['a failed read', () => backend.loadIdeSession.mockRejectedValue(new Error('disk'))],
  ])('shows only the sign-in screen after %s', async (_label, arrange) => {
    arrange();
    await start();
    expect(screen.getByTestId('LoginScreen')).toBeTruthy();
    expect(screen.queryByTestId('TitleBar')).toBeNull();
    expect(backend.createChatSession).not.toHaveBeenCalled();
  });

  it('reads the conversation list at start', async () => {
    const list = [{ id: 'c1', title: 't', projectName: null, projectPath: null, updatedAtMs: 1 }];
    chatHistory.listChatSessions.mockResolvedValue(list);
    await start();
    expect(sidebar().sessions).toEqual(list);
  });

  it.each([
    {
      label: 'stored active root',
      recents: [
        { name: 'a', path: '/w/a', lastOpened: 1 },
        { name: 'b', path: '/w/b', lastOpened: 0 },
      ],
      active: '/w/b',
      root: '/w/b',
    },
    {
      label: 'first recent without an active root',
      recents: [{ name: 'a', path: '/w/a', lastOpened: 1 }],
      root: '/w/a',
    },
    { label: 'active root with an empty list (ignored)', recents: [], active: '/w/x', root: null },
    { label: 'unparsable list', recents: '{nope', active: '/w/x', root: null },
  ])('chooses the root from storage: $label', async ({ recents, active, root }) => {
    storeProjects(recents, active);
    await start();
    expect(chat().projectPath).toBe(root);
    expect(host.invoke).not.toHaveBeenCalled(); // not in the desktop host
  });

  it('moves the restored root to the front with the current time', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(5000);
    storeProjects(
      [
        { name: 'a', path: '/w/a', lastOpened: 1 },
        { name: 'b', path: '/w/b', lastOpened: 0 },
      ],
      '/w/b',
    );
    await start();
    const expected = [
      { name: 'b', path: '/w/b', lastOpened: 5000 },
      { name: 'a', path: '/w/a', lastOpened: 1 },
    ];
    expect(sidebar().knownProjects).toEqual(expected);
    expect(storedRecents()).toEqual(expected);
    expect(window.localStorage.getItem(ACTIVE_ROOT_KEY)).toBe('/w/b');
  });

  it('asks the desktop host for the default workspace when nothing is stored', async () => {
    host.isDesktopHost.mockReturnValue(true);
    host.invoke.mockResolvedValue('/home/u/proj');
    await start();
    expect(host.invoke).toHaveBeenCalledWith('get_default_workspace');
    expect(chat().projectPath).toBe('/home/u/proj');
    expect(chat().projectName).toBe('proj');
    expect(storedRecents()).toMatchObject([{ name: 'proj', path: '/home/u/proj' }]);
  });

  it.each([
    ['a null answer', () => host.invoke.mockResolvedValue(null)],
    ['an empty answer', () => host.invoke.mockResolvedValue('')],
    ['a failure', () => host.invoke.mockRejectedValue('Command get_default_workspace not allowed by ACL')],
  ])('opens without a project after %s', async (_label, arrange) => {
    host.isDesktopHost.mockReturnValue(true);
    arrange();
    await start();
    expect(chat().projectPath).toBeNull();
    expect(chat().projectName).toBeNull();
  });
});

// --- backend session ------------------------------------------------------------

describe('backend session', () => {
  it('creates a session for the root with tools and skills', async () => {
    storeProjects([{ name: 'app', path: '/w/app', lastOpened: 1 }]);
    await start();
    expect(backend.createChatSession).toHaveBeenCalledTimes(1);
    expect(backend.createChatSession).toHaveBeenCalledWith('tok', {
      projectName: 'app',
      projectPath: '/w/app',
      skillsPrompt: 'SKILLS',
      tools: TOOLS,
    });
    expect(chat().sessionId).toBe('s1');
    expect(chat().resetKey).toBe(0);
    expect(chatHistory.setChatProject).not.toHaveBeenCalled();
  });

  it('leaves the project out without a root', async () => {
    await start();
    expect(backend.createChatSession).toHaveBeenCalledWith('tok', { skillsPrompt: 'SKILLS', tools: TOOLS });
  });

  it('drops the answer of a run overtaken by the default workspace', async () => {
    host.isDesktopHost.mockReturnValue(true);
    const workspace = deferred<string>();
    host.invoke.mockReturnValue(workspace.promise);
    const first = deferred<{ session: { id: string } }>();
    backend.createChatSession
      .mockReturnValueOnce(first.promise)
      .mockResolvedValueOnce({ session: { id: 'with-root' } });
    await start();
    await run(() => workspace.resolve('/w/p'));
    expect(chat().sessionId).toBe('with-root');
    await run(() => first.resolve({ session: { id: 'no-root' } }));
    expect(chat().sessionId).toBe('with-root');
  });

  it('keeps the session id when creation fails', async () => {
    backend.createChatSession.mockRejectedValue(new Error('offline'));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await start();
    expect(chat().sessionId).toBeNull();
  });
});

// --- conversations ----------------------------------------------------------------

describe('conversations', () => {
  it('starts a new conversation: clears the panel, detaches it until the new id, records the project', async () => {
    storeProjects([{ name: 'app', path: '/w/app', lastOpened: 1 }]);
    await start();
    const creation = deferred<{ session: { id: string } }>();
    backend.createChatSession.mockReturnValueOnce(creation.promise);
    chatHistory.listChatSessions.mockClear();
    await run(() => sidebar().onNewChat('other'));
    expect(chat().resetKey).toBe(1);
    expect(chat().sessionId).toBeNull();
    await run(() => creation.resolve({ session: { id: 'new' } }));
    expect(chat().sessionId).toBe('new');
    expect(backend.createChatSession).toHaveBeenLastCalledWith('tok', {
      projectName: 'other',
      projectPath: '/w/app',
      skillsPrompt: 'SKILLS',
      tools: TOOLS,
    });
    expect(chatHistory.setChatProject).toHaveBeenCalledWith('new', 'other', '/w/app');
    expect(chatHistory.listChatSessions).toHaveBeenCalledTimes(1);
  });

  it('restores the previous conversation when the new one cannot be created', async () => {
    await start();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    backend.createChatSession.mockRejectedValueOnce(new Error('offline'));
    chatHistory.listChatSessions.mockClear();
    await run(() => views.props.TitleBar.onNewConversation());
    expect(chat().sessionId).toBe('s1');
    expect(chat().resetKey).toBe(1);
    expect(chatHistory.listChatSessions).not.toHaveBeenCalled();
  });

  it('shows what the backend refused: a new conversation, the skills pushed from the settings or the chat', async () => {
    const { BackendRefusal } = await vi.importActual<typeof import('@/lib/backend-client')>('@/lib/backend-client');
    await start();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    backend.createChatSession.mockRejectedValueOnce(new BackendRefusal('skillsPrompt is too large.', 413));
    await run(() => views.props.TitleBar.onNewConversation());
    expect(chat().sessionId).toBe('s1');
    expect(chat().contextNotice).toBe('No new conversation: the backend refused it (skillsPrompt is too large.)');
    await run(() => chat().onDismissContextNotice());
    expect(chat().contextNotice).toBeNull();

    backend.pushSessionContext.mockRejectedValueOnce(new BackendRefusal('skillsPrompt is too large.', 413));
    await run(() => views.props.SettingsDialog.onContextChanged());
    expect(chat().contextNotice).toBe(
      'Skills and tools not applied: the backend refused them (skillsPrompt is too large.)',
    );
    // A push that goes through clears it; a network failure (no refusal) says nothing new.
    await run(() => views.props.SettingsDialog.onContextChanged());
    expect(chat().contextNotice).toBeNull();
    backend.pushSessionContext.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await run(() => views.props.SettingsDialog.onContextChanged());
    expect(chat().contextNotice).toBeNull();

    await run(() => chat().onContextPushed(new BackendRefusal('The tool list is too large.', 413)));
    expect(chat().contextNotice).toBe(
      'Skills and tools not applied: the backend refused them (The tool list is too large.)',
    );
    await run(() => chat().onContextPushed(null));
    expect(chat().contextNotice).toBeNull();
  });

  it('deletes the current conversation and replaces it with a bare session', async () => {
    storeProjects([{ name: 'app', path: '/w/app', lastOpened: 1 }]);
    await start();
    await run(() => sidebar().onDeleteChat('s1'));
    expect(chatHistory.clearChatHistory).toHaveBeenCalledWith('s1');
    expect(backend.createChatSession).toHaveBeenLastCalledWith('tok', { projectName: 'app', tools: TOOLS });
    expect(chat().sessionId).toBe('s2');
    expect(chat().resetKey).toBe(1);
  });

  it('deletes another conversation without touching the one on screen', async () => {
    await start();
    chatHistory.listChatSessions.mockClear();
    await run(() => sidebar().onDeleteChat('old'));
    expect(chatHistory.clearChatHistory).toHaveBeenCalledWith('old');
    expect(chat().sessionId).toBe('s1');
    expect(chat().resetKey).toBe(0);
    expect(backend.createChatSession).toHaveBeenCalledTimes(1);
    expect(chatHistory.listChatSessions).toHaveBeenCalledTimes(1);
  });

  it('keeps a selected conversation of another project when the root follows it', async () => {
    storeProjects([{ name: 'app', path: '/w/app', lastOpened: 1 }]);
    await start();
    await run(() =>
      sidebar().onSelectSession({ id: 'old', title: 't', projectName: 'lib', projectPath: '/w/lib', updatedAtMs: 1 }),
    );
    expect(chat().sessionId).toBe('old');
    expect(chat().projectPath).toBe('/w/lib');
    expect(backend.createChatSession).toHaveBeenCalledTimes(1);
    // A later root change creates sessions again.
    await run(() => sidebar().onSelectProject('/w/app'));
    expect(backend.createChatSession).toHaveBeenCalledTimes(2);
    expect(chat().sessionId).toBe('s2');
  });

  it('drops a creation still in flight when a conversation is selected', async () => {
    const creation = deferred<{ session: { id: string } }>();
    backend.createChatSession.mockReturnValueOnce(creation.promise);
    await start();
    await run(() =>
      sidebar().onSelectSession({ id: 'picked', title: 't', projectName: null, projectPath: null, updatedAtMs: 1 }),
    );
    await run(() => creation.resolve({ session: { id: 'late' } }));
    expect(chat().sessionId).toBe('picked');
  });

  it('refreshes the list when the panel saved its history', async () => {
    await start();
    const list = [{ id: 'x', title: 't', projectName: null, projectPath: null, updatedAtMs: 2 }];
    chatHistory.listChatSessions.mockResolvedValue(list);
    await run(() => chat().onHistorySaved());
    expect(sidebar().sessions).toEqual(list);
  });

  it('pushes the project, skills and tools when the settings changed servers', async () => {
    storeProjects([{ name: 'app', path: '/w/app', lastOpened: 1 }]);
    await start();
    await run(() => views.props.SettingsDialog.onContextChanged());
    expect(backend.pushSessionContext).toHaveBeenCalledWith('tok', 's1', {
      projectName: 'app',
      projectPath: '/w/app',
      skillsPrompt: 'SKILLS',
      tools: TOOLS,
    });
  });

  it('signs out into the sign-in screen and forgets the session id', async () => {
    await start();
    await run(() => sidebar().onSignOut());
    expect(backend.clearIdeSession).toHaveBeenCalled();
    expect(screen.getByTestId('LoginScreen')).toBeTruthy();
    const creation = deferred<{ session: { id: string } }>();
    backend.createChatSession.mockReturnValueOnce(creation.promise);
    await run(() => views.props.LoginScreen.onReady({ token: 'tok2', user: { email: 'b@x' } }));
    expect(chat().token).toBe('tok2');
    expect(chat().sessionId).toBeNull();
    await run(() => creation.resolve({ session: { id: 'fresh' } }));
    expect(chat().sessionId).toBe('fresh');
  });
});

// --- projects -------------------------------------------------------------------

describe('projects', () => {
  it('opens a picked folder, dropping a recent entry with the same name', async () => {
    storeProjects(
      [
        { name: 'app', path: '/old/app', lastOpened: 1 },
        { name: 'lib', path: '/w/lib', lastOpened: 0 },
      ],
      '/w/lib',
    );
    await start();
    host.pickFolder.mockResolvedValue('/new/app');
    await run(() => sidebar().onOpenFolder());
    expect(sidebar().knownProjects.map((p: { path: string }) => p.path)).toEqual(['/new/app', '/w/lib']);
    expect(backend.createChatSession).toHaveBeenLastCalledWith(
      'tok',
      expect.objectContaining({ projectPath: '/new/app' }),
    );
  });

  it('names a drive root by its whole path and gives it an empty project name', async () => {
    await start();
    host.pickFolder.mockResolvedValue('C:\\');
    await run(() => views.props.TitleBar.onOpenFolder());
    expect(chat().projectName).toBe('');
    expect(sidebar().knownProjects[0]).toMatchObject({ name: 'C:\\', path: 'C:\\' });
  });

  it('keeps the root when the picker is cancelled or fails, without an unhandled rejection', async () => {
    storeProjects([{ name: 'app', path: '/w/app', lastOpened: 1 }]);
    await start();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    host.pickFolder.mockRejectedValueOnce(new Error('Opening a folder requires the Vexal IDE desktop app.'));
    await run(() => sidebar().onOpenFolder());
    await run(() => sidebar().onOpenFolder());
    expect(chat().projectPath).toBe('/w/app');
  });

  it.each([
    ['a recent project by name', 'app', '/w/app'],
    ['a recent project by path', '/w/app', '/w/app'],
    ['a conversation’s project', 'lib', '/w/lib'],
    ['an unknown key', '/else/where', '/else/where'],
  ])('selects %s', async (_label, key, root) => {
    storeProjects([{ name: 'app', path: '/w/app', lastOpened: 1 }], '/w/zzz');
    chatHistory.listChatSessions.mockResolvedValue([
      { id: 'c0', title: '', projectName: 'lib', projectPath: null, updatedAtMs: 3 },
      { id: 'c1', title: '', projectName: 'lib', projectPath: '/w/lib', updatedAtMs: 2 },
    ]);
    await start();
    await run(() => sidebar().onSelectProject(key));
    expect(chat().projectPath).toBe(root);
  });

  it('removes a project after a confirmation that counts its conversations', async () => {
    storeProjects(
      [
        { name: 'app', path: '/w/app', lastOpened: 1 },
        { name: 'lib', path: '/w/lib', lastOpened: 0 },
      ],
      '/w/app',
    );
    chatHistory.listChatSessions.mockResolvedValue([
      { id: 'c1', title: '', projectName: 'App ', projectPath: null, updatedAtMs: 3 },
      { id: 'c2', title: '', projectName: null, projectPath: '/other/app', updatedAtMs: 2 },
      { id: 'c3', title: '', projectName: 'lib', projectPath: '/w/lib', updatedAtMs: 1 },
      { id: 'c4', title: '', projectName: null, projectPath: null, updatedAtMs: 0 },
    ]);
    await start();
    await run(() => sidebar().onRemoveProject('/w/app'));
    expect(screen.getByRole('alertdialog').textContent).toContain('2 stored conversations');

    await run(() => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })));
    expect(chatHistory.clearChatHistory).not.toHaveBeenCalled();
    expect(sidebar().knownProjects).toHaveLength(2);

    await run(() => sidebar().onRemoveProject('/w/app'));
    await run(() => fireEvent.click(screen.getByRole('button', { name: 'Remove Project' })));
    expect(chatHistory.clearChatHistory.mock.calls.map((c) => c[0])).toEqual(['c1', 'c2']);
    expect(sidebar().knownProjects.map((p: { path: string }) => p.path)).toEqual(['/w/lib']);
    expect(storedRecents().map((p: { path: string }) => p.path)).toEqual(['/w/lib']);
    expect(chat().projectPath).toBeNull();
    expect(window.localStorage.getItem(ACTIVE_ROOT_KEY)).toBeNull();
    // The workbench goes on without a project in a new session.
    expect(backend.createChatSession).toHaveBeenLastCalledWith('tok', { skillsPrompt: 'SKILLS', tools: TOOLS });
  });

  it('removes a drive root without a question when no conversation matches its full path', async () => {
    storeProjects(
      [
        { name: 'C:\\', path: 'C:\\', lastOpened: 1 },
        { name: 'app', path: 'C:\\app', lastOpened: 0 },
      ],
      'C:\\app',
    );
    chatHistory.listChatSessions.mockResolvedValue([
      { id: 'c1', title: '', projectName: null, projectPath: null, updatedAtMs: 1 },
    ]);
    await start();
    await run(() => sidebar().onRemoveProject('C:\\'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(chatHistory.clearChatHistory).not.toHaveBeenCalled();
    expect(sidebar().knownProjects.map((p: { path: string }) => p.path)).toEqual(['C:\\app']);
    expect(chat().projectPath).toBe('C:\\app');
  });
});

// --- editor tabs ------------------------------------------------------------------

describe('editor tabs', () => {
  async function startWithTabs(paths: string[]) {
    await start();
    for (const path of paths) await run(() => views.props.QuickOpen.onSelectFile(path));
  }

  it('opens a file once, switches to an open tab without reading again', async () => {
    await startWithTabs(['/w/a.ts', '/w/b.ts']);
    expect(editor().tabs).toMatchObject([
      { path: '/w/a.ts', content: 'text of /w/a.ts', dirty: false },
      { path: '/w/b.ts', content: 'text of /w/b.ts', dirty: false },
    ]);
    expect(editor().activePath).toBe('/w/b.ts');
    await run(() => views.props.QuickOpen.onSelectFile('/w/a.ts'));
    expect(host.readFileBytes).toHaveBeenCalledTimes(2);
    expect(editor().activePath).toBe('/w/a.ts');
  });

  it('makes one tab of two opens of the same path before the read answers', async () => {
    await start();
    const read = deferred<Uint8Array>();
    host.readFileBytes.mockReturnValue(read.promise);
    await run(() => {
      views.props.QuickOpen.onSelectFile('/w/a.ts');
      views.props.QuickOpen.onSelectFile('/w/a.ts');
    });
    await run(() => read.resolve(utf8('x')));
    expect(editor().tabs).toHaveLength(1);
  });

  it('logs a failed read and adds no tab', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    host.readFileBytes.mockRejectedValue('forbidden path: /x');
    await startWithTabs(['/x']);
    expect(error).toHaveBeenCalledWith('Failed to read file:', 'forbidden path: /x');
    expect(screen.queryByTestId('EditorPane')).toBeNull();
  });

  it('lays the chat column beside the editor only while a tab is open', async () => {
    await start();
    expect(screen.getByTestId('chat-column').className).toContain('flex-1');
    expect(screen.getByTestId('chat-column').className).not.toContain('border-l');
    await run(() => views.props.QuickOpen.onSelectFile('/w/a.ts'));
    expect(screen.getByTestId('chat-column').className).toContain('w-[420px] shrink-0 border-l border-white/8');
    await run(() => views.props.TitleBar.onToggleChat());
    expect(screen.queryByTestId('ChatPanel')).toBeNull();
    expect(screen.getByTestId('EditorPane')).toBeTruthy();
  });

  it.each([
    { label: 'active middle tab', active: '/b', close: '/b', next: '/c', left: ['/a', '/c'] },
    { label: 'active last tab', active: '/c', close: '/c', next: '/b', left: ['/a', '/b'] },
    { label: 'inactive tab', active: '/c', close: '/a', next: '/c', left: ['/b', '/c'] },
  ])('closes the $label', async ({ active, close, next, left }) => {
    await startWithTabs(['/a', '/b', '/c']);
    await run(() => editor().onSelectTab(active));
    await run(() => editor().onCloseTab(close));
    expect(editor().tabs.map((t: { path: string }) => t.path)).toEqual(left);
    expect(editor().activePath).toBe(next);
  });

  it('removes the editor area with the last tab', async () => {
    await startWithTabs(['/a']);
    await run(() => editor().onCloseTab('/a'));
    expect(screen.queryByTestId('editor-area')).toBeNull();
    expect(screen.getByTestId('chat-column').className).toContain('flex-1');
  });

  it.each([
    { choice: 'Cancel', open: true, written: false },
    { choice: "Don't Save", open: false, written: false },
    { choice: 'Save', open: false, written: true },
  ])('asks before closing a dirty tab: $choice', async ({ choice, open, written }) => {
    await startWithTabs(['/a']);
    await run(() => editor().onChange('/a', 'edited'));
    await run(() => editor().onCloseTab('/a'));
    expect(screen.getByRole('alertdialog').textContent).toContain('Save changes to "a"?');
    await run(() => fireEvent.click(screen.getByRole('button', { name: choice })));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(!!screen.queryByTestId('EditorPane')).toBe(open);
    expect(host.saveTextFile).toHaveBeenCalledTimes(written ? 1 : 0);
    if (written) expect(host.saveTextFile).toHaveBeenCalledWith('/a', 'edited');
  });

  it('keeps the tab open when saving before close fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    host.saveTextFile.mockRejectedValue('forbidden path: /a');
    await startWithTabs(['/a']);
    await run(() => editor().onChange('/a', 'edited'));
    await run(() => editor().onCloseTab('/a'));
    await run(() => fireEvent.click(screen.getByRole('button', { name: 'Save' })));
    expect(editor().tabs).toMatchObject([{ path: '/a', content: 'edited', dirty: true }]);
  });

  it('saves the current text, clears the mark and pushes the file', async () => {
    await startWithTabs(['/a']);
    await run(() => editor().onChange('/a', 'v2'));
    expect(editor().tabs[0].dirty).toBe(true);
    await run(() => editor().onSave('/a'));
    expect(host.saveTextFile).toHaveBeenCalledWith('/a', 'v2');
    expect(editor().tabs[0]).toMatchObject({ path: '/a', content: 'v2', dirty: false });
    expect(backend.pushSessionContext).toHaveBeenCalledWith('tok', 's1', { files: { '/a': 'v2' } });
  });

  it('keeps the tab dirty when text was typed while the write ran', async () => {
    await startWithTabs(['/a']);
    await run(() => editor().onChange('/a', 'v2'));
    const write = deferred<void>();
    host.saveTextFile.mockReturnValue(write.promise);
    await run(() => editor().onSave('/a'));
    await run(() => editor().onChange('/a', 'v3'));
    await run(() => write.resolve());
    expect(host.saveTextFile).toHaveBeenCalledWith('/a', 'v2');
    expect(editor().tabs[0]).toMatchObject({ path: '/a', content: 'v3', dirty: true });
  });

  it('logs a failed write and leaves the tab dirty', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await startWithTabs(['/a']);
    await run(() => editor().onChange('/a', 'v2'));
    host.saveTextFile.mockRejectedValueOnce('disk full');
    await run(() => editor().onSave('/a'));
    expect(error).toHaveBeenCalledWith('Failed to save file:', 'disk full');
    expect(editor().tabs[0].dirty).toBe(true);
    expect(backend.pushSessionContext).not.toHaveBeenCalled();
  });

  it('saves without pushing while no backend session exists', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    backend.createChatSession.mockRejectedValue(new Error('offline'));
    await startWithTabs(['/a']);
    await run(() => editor().onChange('/a', 'v2'));
    await run(() => editor().onSave('/a'));
    expect(host.saveTextFile).toHaveBeenCalledWith('/a', 'v2');
    expect(editor().tabs[0].dirty).toBe(false);
    expect(backend.pushSessionContext).not.toHaveBeenCalled();
  });
});

// --- agent writes -----------------------------------------------------------------

describe('reload after an agent write', () => {
  async function startInProject() {
    storeProjects([{ name: 'app', path: '/w/app', lastOpened: 1 }]);
    await start();
    await run(() => views.props.QuickOpen.onSelectFile('/w/app/src/a.ts'));
    host.readFileBytes.mockResolvedValue(utf8('agent text'));
  }

  it('resolves a relative path, reloads a clean tab and pushes the file', async () => {
    await startInProject();
    await run(() => chat().onFileWritten('./src/a.ts'));
    expect(host.readFileBytes).toHaveBeenLastCalledWith('/w/app/src/a.ts');
    expect(editor().tabs[0]).toMatchObject({ path: '/w/app/src/a.ts', content: 'agent text', dirty: false });
    expect(backend.pushSessionContext).toHaveBeenCalledWith('tok', 's1', {
      files: { '/w/app/src/a.ts': 'agent text' },
    });
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it.each([
    { choice: 'Keep My Edits', tab: { content: 'mine', dirty: true } },
    { choice: 'Replace', tab: { content: 'agent text', dirty: false } },
  ])('asks before replacing unsaved edits: $choice', async ({ choice, tab }) => {
    await startInProject();
    await run(() => editor().onChange('/w/app/src/a.ts', 'mine'));
    await run(() => chat().onFileWritten('src/a.ts'));
    expect(screen.getByRole('alertdialog').textContent).toContain('"a.ts" was changed by the agent');
    await run(() => fireEvent.click(screen.getByRole('button', { name: choice })));
    expect(editor().tabs[0]).toMatchObject(tab);
    expect(backend.pushSessionContext).toHaveBeenCalledWith('tok', 's1', {
      files: { '/w/app/src/a.ts': 'agent text' },
    });
  });

  it('does nothing without a session id, and nothing visible when the read fails', async () => {
    await startInProject();
    host.readFileBytes.mockRejectedValue('gone');
    await run(() => chat().onFileWritten('src/a.ts'));
    expect(editor().tabs[0].content).toBe('text of /w/app/src/a.ts');
    expect(backend.pushSessionContext).not.toHaveBeenCalled();
  });
});

// --- shortcuts ------------------------------------------------------------------

describe('global shortcuts', () => {
  it.each([
    { keys: { key: 'p', ctrlKey: true }, check: () => views.props.QuickOpen.open === true },
    { keys: { key: 'P', ctrlKey: true, shiftKey: true }, check: () => views.props.QuickOpen.open === true },
    { keys: { key: 'p', metaKey: true }, check: () => views.props.QuickOpen.open === true },
    { keys: { key: 'b', ctrlKey: true }, check: () => !screen.queryByTestId('ConversationSidebar') },
    { keys: { key: 'B', ctrlKey: true, shiftKey: true }, check: () => !screen.queryByTestId('ConversationSidebar') },
    { keys: { key: ',', ctrlKey: true }, check: () => views.props.SettingsDialog.open === true },
    { keys: { key: 'O', ctrlKey: true, shiftKey: true }, check: () => views.props.ChatPanel.resetKey === 1 },
  ])('consumes $keys', async ({ keys, check }) => {
    await start();
    const inner = vi.fn();
    document.body.addEventListener('keydown', inner);
    let notPrevented = true;
    await run(() => {
      notPrevented = fireEvent.keyDown(document.body, keys);
    });
    document.body.removeEventListener('keydown', inner);
    expect(notPrevented).toBe(false);
    expect(inner).not.toHaveBeenCalled();
    expect(check()).toBe(true);
  });

  it.each([{ key: 'o', ctrlKey: true }, { key: 'p' }, { key: '<', ctrlKey: true, shiftKey: true }])(
    'lets $key pass',
    async (keys) => {
      await start();
      expect(fireEvent.keyDown(document.body, keys)).toBe(true);
      expect(views.props.ChatPanel.resetKey).toBe(0);
      expect(views.props.QuickOpen.open).toBe(false);
    },
  );

  it.each([
    { how: 'Ctrl+P', open: () => fireEvent.keyDown(window, { key: 'p', ctrlKey: true }) },
    { how: 'the title bar', open: () => views.props.TitleBar.onOpenCommandPalette() },
  ])('opens and closes the palette from $how rendering only the palette', async ({ open }) => {
    await start();
    const workbench = () =>
      ['TitleBar', 'ConversationSidebar', 'ChatPanel', 'SettingsDialog'].map((v) => views.renders[v]);
    const before = workbench();
    const palette = views.renders.QuickOpen;
    await run(open);
    expect(views.props.QuickOpen.open).toBe(true);
    expect(views.renders.QuickOpen).toBe(palette + 1);
    await run(() => views.props.QuickOpen.onClose());
    expect(views.props.QuickOpen.open).toBe(false);
    expect(workbench()).toEqual(before);
  });

  it('flips the sidebar back with a second Ctrl+B', async () => {
    await start();
    await run(() => fireEvent.keyDown(window, { key: 'b', ctrlKey: true }));
    await run(() => fireEvent.keyDown(window, { key: 'b', ctrlKey: true }));
    expect(screen.getByTestId('ConversationSidebar')).toBeTruthy();
  });

  it('works on the sign-in screen: the palette is open when the workbench appears', async () => {
    backend.loadIdeSession.mockResolvedValue(null);
    await start();
    await run(() => fireEvent.keyDown(window, { key: 'p', ctrlKey: true }));
    await run(() => views.props.LoginScreen.onReady(SESSION));
    expect(views.props.QuickOpen.open).toBe(true);
  });

  it('renders the title bar again when the settings changed the backend choice', async () => {
    await start();
    expect(views.props.TitleBar.backendSummary).toEqual(SUMMARY);
    const eu = { isAuto: false, url: 'https://eu.example', label: 'EU (Frankfurt)', region: 'eu' };
    backend.getBackendSummary.mockReturnValue(eu);
    await run(() => views.props.SettingsDialog.onBackendChanged());
    expect(views.props.TitleBar.backendSummary).toEqual(eu);
  });

  it('opens the settings on the tab asked for last', async () => {
    await start();
    await run(() => views.props.TitleBar.onOpenSkills());
    expect(views.props.SettingsDialog).toMatchObject({ open: true, initialTab: 'skills' });
    await run(() => views.props.SettingsDialog.onClose());
    await run(() => fireEvent.keyDown(window, { key: ',', ctrlKey: true }));
    expect(views.props.SettingsDialog).toMatchObject({ open: true, initialTab: 'skills' });
    await run(() => views.props.SettingsDialog.onClose());
    await run(() => sidebar().onOpenSettings());
    expect(views.props.SettingsDialog).toMatchObject({ open: true, initialTab: 'general' });
  });
});
