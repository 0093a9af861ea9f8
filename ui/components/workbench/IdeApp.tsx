'use client';

// Root of the page: holds the workbench state that several views share (the
// signed-in session, the workspace root and recent projects, the current chat
// session, the conversation list, the editor tabs and the panel toggles) and
// wires the views together with props and callbacks.

import { useCallback, useEffect, useRef, useState } from 'react';
import { joinClassNames } from '@/lib/cn';
import { invoke, isDesktopHost } from '@/lib/native';
import { baseName, pickFolder, readTextFile, writeTextFile } from '@/lib/workspace-files';
import { clearIdeSession, loadIdeSession, type IdeSession } from '@/lib/ide-session';
import { createChatSession, pushSessionContext, type ProjectContext } from '@/lib/backend-client';
import { getBackendSummary } from '@/lib/backend-nodes';
import { clearChatHistory, listChatSessions, setChatProject } from '@/lib/chat/history';
import { fetchAvailableTools } from '@/lib/bridge/client';
import { buildSkillsPrompt } from '@/lib/skills/store';
import { resolveWorkspacePath } from '@/lib/agent/tools/paths';
import type { ChatSessionSummary, EditorTab, RecentProject, ToolDescriptor } from '@/lib/types';
import { LoginScreen } from '@/components/auth/LoginScreen';
import { ConversationSidebar } from '@/components/sidebar/ConversationSidebar';
import { ChatPanel } from '@/components/chat/ChatPanel';
import { TitleBar } from '@/components/workbench/TitleBar';
import { EditorPane } from '@/components/workbench/EditorPane';
import { QuickOpen } from '@/components/workbench/QuickOpen';
import { SettingsDialog, type SettingsTabId } from '@/components/settings/SettingsDialog';

export const RECENT_PROJECTS_KEY = 'vexal_recent_projects';
export const ACTIVE_ROOT_KEY = 'vexal_active_root_path';

// ---------------------------------------------------------------------------
// Small pure helpers.

/** Text after the last "/" or "\" (empty when the path ends with one). */
function lastComponent(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}

function projectNameOf(root: string | null): string | null {
  return root === null ? null : lastComponent(root);
}

function isWindowsPlatform(): boolean {
  if (typeof navigator === 'undefined') return false;
  return /^win/i.test(navigator.platform ?? '') || /windows/i.test(navigator.userAgent ?? '');
}

/** Path form used to match a written file with its tabs. */
function normalisePath(path: string): string {
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '');
  return isWindowsPlatform() ? p.toLowerCase() : p;
}

/** A session context with every absent member left out of the JSON. */
function projectContext(parts: {
  projectName?: string | null;
  projectPath?: string | null;
  skillsPrompt?: string;
  tools?: ToolDescriptor[];
}): ProjectContext {
  const ctx: ProjectContext = {};
  if (parts.projectName != null) ctx.projectName = parts.projectName;
  if (parts.projectPath != null) ctx.projectPath = parts.projectPath;
  if (parts.skillsPrompt !== undefined) ctx.skillsPrompt = parts.skillsPrompt;
  if (parts.tools !== undefined) ctx.tools = parts.tools;
  return ctx;
}

function userField(session: IdeSession | null | undefined, key: 'email' | 'plan'): string | undefined {
  const user = session?.user;
  if (!user || typeof user !== 'object') return undefined;
  const value = (user as Record<string, unknown>)[key];
  return typeof value === 'string' ? value : undefined;
}

/** The stored recent list and active root; null when there is no usable list. */
function readStoredProjects(): { recents: RecentProject[]; root: string | null } | null {
  try {
    const raw = window.localStorage.getItem(RECENT_PROJECTS_KEY);
    if (!raw) return null;
    const parsed: unknown = JSON.parse(raw);
    if (!Array.isArray(parsed)) return null;
    // An entry the sidebar could not show is dropped rather than crashing it.
    const recents = parsed.filter(
      (p): p is RecentProject =>
        !!p && typeof p === 'object' && typeof p.path === 'string' && typeof p.name === 'string',
    );
    if (recents.length === 0) return null;
    const active = window.localStorage.getItem(ACTIVE_ROOT_KEY);
    const root = active ? active : recents[0].path || null;
    return { recents, root };
  } catch {
    return null;
  }
}

async function requestDefaultWorkspace(): Promise<string | null> {
  const answer = await invoke<unknown>('get_default_workspace');
  return typeof answer === 'string' && answer !== '' ? answer : null;
}

// ---------------------------------------------------------------------------
// In-page question with several answers (unsaved edits, removing a project).

type PromptChoice = { id: string; label: string; primary?: boolean };
type PromptRequest = { title: string; message: string; choices: PromptChoice[]; cancelId: string };
type PendingPrompt = PromptRequest & { resolve: (choice: string) => void };

function PromptDialog({ prompt, onChoose }: { prompt: PendingPrompt; onChoose: (choice: string) => void }) {
  const primaryRef = useRef<HTMLButtonElement | null>(null);
  // biome-ignore lint/correctness/useExhaustiveDependencies: each new question takes the focus to its primary answer
  useEffect(() => {
    primaryRef.current?.focus();
  }, [prompt]);
  return (
    <div
      className="fixed inset-0 z-[200] flex items-center justify-center bg-black/50"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          onChoose(prompt.cancelId);
        }
      }}
    >
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="ide-prompt-title"
        aria-describedby="ide-prompt-message"
        className="w-[420px] max-w-[90vw] rounded-lg border border-[var(--border-strong)] bg-[var(--bg-elevated)] p-5 shadow-xl"
      >
        <h2 id="ide-prompt-title" className="text-sm font-semibold text-[var(--text)]">
          {prompt.title}
        </h2>
        <p id="ide-prompt-message" className="mt-2 text-xs leading-5 text-[var(--text-muted)]">
          {prompt.message}
        </p>
        <div className="mt-5 flex justify-end gap-2">
          {prompt.choices.map((choice) => (
            <button
              key={choice.id}
              type="button"
              ref={choice.primary ? primaryRef : undefined}
              onClick={() => onChoose(choice.id)}
              className={joinClassNames(
                'rounded-md px-3 py-1.5 text-xs transition-colors',
                'border border-[var(--border)] text-[var(--text)] hover:bg-white/8',
                choice.primary &&
                  'border-transparent bg-[var(--accent)] text-[var(--accent-foreground)] hover:bg-[var(--accent)]/90',
              )}
            >
              {choice.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------

export default function IdeApp() {
  const [mounted, setMounted] = useState(false);
  // undefined: not yet known; null: signed out.
  const [session, setSession] = useState<IdeSession | null | undefined>(undefined);
  const [rootPath, setRootPath] = useState<string | null>(null);
  const [recentProjects, setRecentProjects] = useState<RecentProject[]>([]);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [resetKey, setResetKey] = useState(0);
  const [chatSessions, setChatSessions] = useState<ChatSessionSummary[]>([]);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsTab, setSettingsTab] = useState<SettingsTabId>('general');
  const [quickOpenOpen, setQuickOpenOpen] = useState(false);
  const [tabs, setTabs] = useState<EditorTab[]>([]);
  const [activePath, setActivePath] = useState<string | null>(null);
  const [showSidebar, setShowSidebar] = useState(true);
  const [showChat, setShowChat] = useState(true);
  const [prompts, setPrompts] = useState<PendingPrompt[]>([]);

  const projectName = projectNameOf(rootPath);

  // The operations are stable callbacks that read the state of the last render
  // from here, so a slow step never works on a stale copy.
  const latest = useRef({ session, rootPath, recentProjects, sessionId, chatSessions, tabs, activePath, projectName });
  latest.current = { session, rootPath, recentProjects, sessionId, chatSessions, tabs, activePath, projectName };

  const aliveRef = useRef(false);
  // Raised at every backend-session run (and when a selection supersedes it);
  // an answer of an older run is dropped.
  const sessionRunRef = useRef(0);
  // Set when a selected conversation moves the root: that root change keeps
  // the selected conversation instead of creating a new one.
  const keepSessionOnRootChangeRef = useRef(false);

  const ask = useCallback((request: PromptRequest) => {
    return new Promise<string>((resolve) => {
      setPrompts((queue) => [...queue, { ...request, resolve }]);
    });
  }, []);

  const promptsRef = useRef(prompts);
  promptsRef.current = prompts;
  const answerPrompt = useCallback((choice: string) => {
    const first = promptsRef.current[0];
    if (!first) return;
    first.resolve(choice);
    setPrompts((queue) => (queue[0] === first ? queue.slice(1) : queue));
  }, []);

  // --- conversations ------------------------------------------------------

  const refreshChatSessions = useCallback(async () => {
    try {
      const list = await listChatSessions();
      if (aliveRef.current) setChatSessions(Array.isArray(list) ? list : []);
    } catch {
      // The list keeps its previous value.
    }
  }, []);

  const startNewConversation = useCallback(
    async (name?: string) => {
      setResetKey((k) => k + 1);
      const { session: current, rootPath: root, sessionId: previousId } = latest.current;
      if (current) {
        // Detach the panel from the previous conversation until the new one
        // exists, so nothing typed meanwhile lands in the old history.
        setSessionId(null);
        try {
          const tools = await fetchAvailableTools();
          const chosenName = name ? name : projectNameOf(root);
          const skillsPrompt = buildSkillsPrompt();
          const answer = await createChatSession(
            current.token,
            projectContext({ projectName: chosenName, projectPath: root, skillsPrompt, tools }),
          );
          const id = answer.session.id;
          setSessionId(id);
          if (chosenName) {
            void setChatProject(id, chosenName, root ?? undefined).catch(() => undefined);
          }
        } catch (err) {
          console.warn('[Workbench] Could not start a new conversation:', err);
          setSessionId((cur) => (cur === null ? previousId : cur));
          return;
        }
      }
      void refreshChatSessions();
    },
    [refreshChatSessions],
  );

  const deleteConversation = useCallback(
    async (id: string) => {
      try {
        await clearChatHistory(id);
      } catch {
        // The store never fails; nothing to do if it does.
      }
      const { session: current, sessionId: currentId, rootPath: root } = latest.current;
      if (id === currentId) {
        setResetKey((k) => k + 1);
        if (current) {
          try {
            const tools = await fetchAvailableTools();
            const answer = await createChatSession(
              current.token,
              projectContext({ projectName: projectNameOf(root), tools }),
            );
            setSessionId(answer.session.id);
          } catch (err) {
            console.warn('[Workbench] Could not replace the deleted conversation:', err);
            return;
          }
        }
      }
      await refreshChatSessions();
    },
    [refreshChatSessions],
  );

  const selectSession = useCallback((summary: ChatSessionSummary) => {
    // A creation still in flight must not replace the conversation chosen now.
    sessionRunRef.current += 1;
    setSessionId(summary.id);
    if (summary.projectPath && summary.projectPath !== latest.current.rootPath) {
      keepSessionOnRootChangeRef.current = true;
      setRootPath(summary.projectPath);
    }
  }, []);

  // --- projects -------------------------------------------------------------

  const selectProject = useCallback((key: string) => {
    const { recentProjects: recents, chatSessions: sessions } = latest.current;
    const recent = recents.find((p) => p.name === key || p.path === key);
    if (recent) {
      setRootPath(recent.path);
      return;
    }
    const summary = sessions.find((s) => s.projectName === key && !!s.projectPath);
    setRootPath(summary?.projectPath ? summary.projectPath : key);
  }, []);

  const removeProject = useCallback(
    async (key: string) => {
      const k = key.trim().toLowerCase();
      const b = lastComponent(key).trim().toLowerCase();
      const matches = (value: string | null | undefined) => {
        const v = (value ?? '').trim().toLowerCase();
        return v !== '' && (v === k || v === b);
      };
      const pathMatches = (path: string | null | undefined) =>
        !!path && (matches(path) || matches(lastComponent(path)));

      let doomed: ChatSessionSummary[] = [];
      try {
        const sessions = await listChatSessions();
        doomed = (Array.isArray(sessions) ? sessions : []).filter(
          (s) => matches(s.projectName) || pathMatches(s.projectPath),
        );
      } catch {
        doomed = [];
      }
      if (doomed.length > 0) {
        const n = doomed.length;
        const choice = await ask({
          title: `Remove project "${baseName(key)}"?`,
          message: `This also deletes ${n} stored conversation${n === 1 ? '' : 's'} of this project. This cannot be undone.`,
          choices: [
            { id: 'cancel', label: 'Cancel' },
            { id: 'remove', label: 'Remove Project', primary: true },
          ],
          cancelId: 'cancel',
        });
        if (choice !== 'remove') return;
      }

      const remaining = latest.current.recentProjects.filter(
        (p) => !(matches(p.name) || matches(p.path) || matches(lastComponent(p.path))),
      );
      setRecentProjects(remaining);
      try {
        window.localStorage.setItem(RECENT_PROJECTS_KEY, JSON.stringify(remaining));
      } catch {
        // The list stays in memory.
      }
      const root = latest.current.rootPath;
      if (root !== null && (matches(root) || matches(lastComponent(root)))) {
        setRootPath(null);
        try {
          window.localStorage.removeItem(ACTIVE_ROOT_KEY);
        } catch {
          // Ignored.
        }
      }
      for (const summary of doomed) {
        try {
          await clearChatHistory(summary.id);
        } catch {
          // Go on with the others.
        }
      }
      void refreshChatSessions();
    },
    [ask, refreshChatSessions],
  );

  const openFolder = useCallback(async () => {
    try {
      const picked = await pickFolder();
      if (picked !== null) setRootPath(picked);
    } catch (err) {
      console.warn('[Workbench] Could not open a folder:', err);
    }
  }, []);

  const refreshSessionContext = useCallback(async () => {
    const { session: current, sessionId: id, rootPath: root } = latest.current;
    if (!current || !id) return;
    try {
      const tools = await fetchAvailableTools();
      await pushSessionContext(
        current.token,
        id,
        projectContext({
          projectName: projectNameOf(root),
          projectPath: root,
          skillsPrompt: buildSkillsPrompt(),
          tools,
        }),
      );
    } catch {
      // The backend keeps its previous context.
    }
  }, []);

  const signOut = useCallback(async () => {
    try {
      await clearIdeSession();
    } catch {
      // Never fails; signed out either way.
    }
    setSession(null);
    // The next sign-in, perhaps of another user, must not send to this session.
    setSessionId(null);
  }, []);

  // --- editor tabs ------------------------------------------------------------

  const openFile = useCallback(async (path: string) => {
    if (latest.current.tabs.some((t) => t.path === path)) {
      setActivePath(path);
      return;
    }
    let text: string;
    try {
      text = await readTextFile(path);
    } catch (err) {
      console.error('Failed to read file:', err);
      return;
    }
    // A second open of the same path may have answered first.
    setTabs((prev) => (prev.some((t) => t.path === path) ? prev : [...prev, { path, content: text, dirty: false }]));
    setActivePath(path);
  }, []);

  const updateTabContent = useCallback((path: string, text: string) => {
    setTabs((prev) => prev.map((t) => (t.path === path ? { ...t, content: text, dirty: true } : t)));
  }, []);

  /** Saves the tab; true when its text is on disk and nothing was typed since. */
  const saveTab = useCallback(async (path: string): Promise<boolean> => {
    const tab = latest.current.tabs.find((t) => t.path === path);
    if (!tab) return false;
    const content = tab.content;
    try {
      await writeTextFile(path, content);
    } catch (err) {
      console.error('Failed to save file:', err);
      return false;
    }
    // Text typed while the write ran was not written: that tab stays dirty.
    setTabs((prev) => prev.map((t) => (t.path === path && t.content === content ? { ...t, dirty: false } : t)));
    const { session: current, sessionId: id } = latest.current;
    if (current && id) {
      try {
        await pushSessionContext(current.token, id, { files: { [path]: content } });
      } catch (err) {
        console.error('Failed to save file:', err);
      }
    }
    const after = latest.current.tabs.find((t) => t.path === path);
    return !after || after.content === content;
  }, []);

  const saveFile = useCallback(
    async (path: string) => {
      await saveTab(path);
    },
    [saveTab],
  );

  const removeTab = useCallback((path: string) => {
    const before = latest.current.tabs;
    const index = before.findIndex((t) => t.path === path);
    if (index < 0) return;
    const after = before.filter((t) => t.path !== path);
    setTabs((prev) => prev.filter((t) => t.path !== path));
    if (latest.current.activePath === path) {
      setActivePath(after[index]?.path ?? after[index - 1]?.path ?? null);
    }
  }, []);

  const closeTab = useCallback(
    async (path: string) => {
      const tab = latest.current.tabs.find((t) => t.path === path);
      if (!tab) return;
      if (tab.dirty) {
        const choice = await ask({
          title: `Save changes to "${baseName(path)}"?`,
          message: 'Your changes will be lost if you close this tab without saving.',
          choices: [
            { id: 'cancel', label: 'Cancel' },
            { id: 'discard', label: "Don't Save" },
            { id: 'save', label: 'Save', primary: true },
          ],
          cancelId: 'cancel',
        });
        if (choice === 'cancel') return;
        if (choice === 'save' && !(await saveTab(path))) return;
      }
      removeTab(path);
    },
    [ask, removeTab, saveTab],
  );

  const reloadWrittenFile = useCallback(
    async (path: string) => {
      const { session: current, sessionId: id, rootPath: root } = latest.current;
      if (!current || !id) return;
      try {
        // The agent gives the path as the model wrote it, often relative.
        const resolved = resolveWorkspacePath(path, root ?? '');
        const text = await readTextFile(resolved);
        const key = normalisePath(resolved);
        const same = (t: EditorTab) => normalisePath(t.path) === key;
        setTabs((prev) => prev.map((t) => (same(t) && !t.dirty ? { ...t, content: text, dirty: false } : t)));
        const dirty = latest.current.tabs.filter((t) => same(t) && t.dirty);
        const decision =
          dirty.length > 0
            ? ask({
                title: `"${baseName(resolved)}" was changed by the agent`,
                message:
                  'This file has unsaved edits here. Replace them with the new content from disk, or keep your edits?',
                choices: [
                  { id: 'keep', label: 'Keep My Edits' },
                  { id: 'replace', label: 'Replace', primary: true },
                ],
                cancelId: 'keep',
              })
            : null;
        const push = pushSessionContext(current.token, id, { files: { [resolved]: text } });
        if (decision && (await decision) === 'replace') {
          setTabs((prev) => prev.map((t) => (same(t) ? { ...t, content: text, dirty: false } : t)));
        }
        await push;
      } catch {
        // Silently: the tab keeps its text.
      }
    },
    [ask],
  );

  // --- start, root change, backend session -----------------------------------

  useEffect(() => {
    let cancelled = false;
    aliveRef.current = true;
    setMounted(true);
    loadIdeSession().then(
      (stored) => {
        if (!cancelled) setSession(stored ?? null);
      },
      () => {
        if (!cancelled) setSession(null);
      },
    );
    void refreshChatSessions();
    const stored = readStoredProjects();
    if (stored) {
      setRecentProjects(stored.recents);
      if (stored.root) setRootPath(stored.root);
    }
    if (!stored?.root && isDesktopHost()) {
      requestDefaultWorkspace().then(
        (path) => {
          if (!cancelled && path) setRootPath(path);
        },
        () => undefined,
      );
    }
    return () => {
      cancelled = true;
      aliveRef.current = false;
    };
  }, [refreshChatSessions]);

  useEffect(() => {
    if (rootPath === null) return;
    try {
      window.localStorage.setItem(ACTIVE_ROOT_KEY, rootPath);
    } catch {
      return;
    }
    const name = lastComponent(rootPath) || rootPath;
    const next = [
      { name, path: rootPath, lastOpened: Date.now() },
      ...latest.current.recentProjects.filter((p) => p.path !== rootPath && p.name !== name),
    ];
    setRecentProjects(next);
    try {
      window.localStorage.setItem(RECENT_PROJECTS_KEY, JSON.stringify(next));
    } catch {
      // The list stays in memory.
    }
  }, [rootPath]);

  useEffect(() => {
    const run = ++sessionRunRef.current;
    if (keepSessionOnRootChangeRef.current) {
      keepSessionOnRootChangeRef.current = false;
      return;
    }
    if (!session) return;
    const root = rootPath;
    void (async () => {
      try {
        const tools = await fetchAvailableTools();
        const skillsPrompt = buildSkillsPrompt();
        const answer = await createChatSession(
          session.token,
          projectContext({ projectName: projectNameOf(root), projectPath: root, skillsPrompt, tools }),
        );
        if (run !== sessionRunRef.current || !aliveRef.current) return;
        setSessionId(answer.session.id);
      } catch (err) {
        console.warn('[Workbench] Could not create a backend session:', err);
      }
    })();
  }, [session, rootPath]);

  // --- global shortcuts (capture phase: before any view, the editor included) --

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      const key = (e.key ?? '').toLowerCase();
      let action: (() => void) | null = null;
      if (e.shiftKey && key === 'o') action = () => void startNewConversation();
      else if (key === 'p') action = () => setQuickOpenOpen(true);
      else if (key === 'b') action = () => setShowSidebar((v) => !v);
      else if (key === ',') action = () => setSettingsOpen(true);
      if (!action) return;
      e.preventDefault();
      e.stopPropagation();
      action();
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, [startNewConversation]);

  // --- views ------------------------------------------------------------------

  const openSettingsOn = useCallback((tab: SettingsTabId) => {
    setSettingsTab(tab);
    setSettingsOpen(true);
  }, []);

  if (!mounted || session === undefined) {
    return (
      <div className="flex h-full items-center justify-center text-sm text-[var(--text-muted)] bg-[#121213]">
        Loading…
      </div>
    );
  }

  if (session === null) {
    return <LoginScreen onReady={(next) => setSession(next)} />;
  }

  const email = userField(session, 'email');
  const plan = userField(session, 'plan');
  const hasTabs = tabs.length > 0;

  return (
    <div className="flex h-full flex-col overflow-hidden bg-[var(--bg)] text-[var(--text)]">
      <TitleBar
        projectName={projectName}
        showSidebar={showSidebar}
        onToggleSidebar={() => setShowSidebar((v) => !v)}
        onToggleChat={() => setShowChat((v) => !v)}
        onNewConversation={() => void startNewConversation()}
        onOpenFolder={() => void openFolder()}
        onOpenCommandPalette={() => setQuickOpenOpen(true)}
        onOpenSettings={() => openSettingsOn('general')}
        onOpenSkills={() => openSettingsOn('skills')}
        backendSummary={getBackendSummary()}
      />
      <div className="flex min-h-0 flex-1">
        {showSidebar && (
          <ConversationSidebar
            email={email}
            projectName={projectName}
            knownProjects={recentProjects}
            onOpenFolder={() => void openFolder()}
            onSelectProject={selectProject}
            onRemoveProject={(key) => void removeProject(key)}
            onNewChat={(name) => void startNewConversation(name)}
            onDeleteChat={(id) => void deleteConversation(id)}
            onSignOut={() => void signOut()}
            onOpenSettings={() => openSettingsOn('general')}
            sessions={chatSessions}
            activeSessionId={sessionId}
            onSelectSession={selectSession}
          />
        )}
        <div className="flex min-w-0 flex-1">
          {hasTabs && (
            <div className="flex min-w-0 flex-1 flex-col" data-testid="editor-area">
              <EditorPane
                tabs={tabs}
                activePath={activePath}
                onSelectTab={setActivePath}
                onCloseTab={(path) => void closeTab(path)}
                onChange={updateTabContent}
                onSave={(path) => void saveFile(path)}
              />
            </div>
          )}
          {showChat && (
            <div
              data-testid="chat-column"
              className={joinClassNames(
                'flex min-w-0 flex-col',
                hasTabs ? 'w-[420px] shrink-0 border-l border-white/8' : 'flex-1',
              )}
            >
              <ChatPanel
                token={session.token}
                sessionId={sessionId}
                projectName={projectName}
                projectPath={rootPath}
                resetKey={resetKey}
                onFileWritten={(path) => void reloadWrittenFile(path)}
                onHistorySaved={() => void refreshChatSessions()}
                onOpenSettings={() => openSettingsOn('skills')}
              />
            </div>
          )}
        </div>
      </div>
      <SettingsDialog
        open={settingsOpen}
        initialTab={settingsTab}
        onClose={() => setSettingsOpen(false)}
        onServersChanged={() => void refreshSessionContext()}
        email={email}
        plan={plan}
        token={session.token}
      />
      <QuickOpen
        open={quickOpenOpen}
        rootPath={rootPath}
        onClose={() => setQuickOpenOpen(false)}
        onSelectFile={(path) => void openFile(path)}
        onOpenFolder={() => void openFolder()}
      />
      {prompts.length > 0 && <PromptDialog prompt={prompts[0]} onChoose={answerPrompt} />}
    </div>
  );
}
