'use client';

// Root of the page: lays out the views and wires them together with props and
// callbacks. The state they share lives in hooks/, one per concern: the
// signed-in session, the conversation list, the projects, the conversation on
// screen with its backend session, the editor tabs, the shown views, the
// question queue and the global shortcuts.

import { useCallback, useState } from 'react';
import { LoaderCircle } from 'lucide-react';
import { getBackendSummary } from '@/lib/backend-nodes';
import { joinClassNames } from '@/lib/cn';
import { clearIdeSession } from '@/lib/ide-session';
import { LoginScreen } from '@/components/auth/LoginScreen';
import { ChatPanel } from '@/components/chat/ChatPanel';
import { SettingsDialog } from '@/components/settings/SettingsDialog';
import { ConversationSidebar } from '@/components/sidebar/ConversationSidebar';
import { EditorPane } from '@/components/workbench/EditorPane';
import { PromptDialog } from '@/components/workbench/PromptDialog';
import { QuickOpenHost } from '@/components/workbench/QuickOpenHost';
import { TitleBar } from '@/components/workbench/TitleBar';
import { useChatSessionList } from '@/components/workbench/hooks/useChatSessionList';
import { useConversations } from '@/components/workbench/hooks/useConversations';
import { useEditorTabs } from '@/components/workbench/hooks/useEditorTabs';
import { useEditorWarmUp } from '@/components/workbench/hooks/useEditorWarmUp';
import { useGlobalShortcuts } from '@/components/workbench/hooks/useGlobalShortcuts';
import { useProjects } from '@/components/workbench/hooks/useProjects';
import { useShownFlagOwner } from '@/components/workbench/hooks/useShownFlag';
import { usePromptQueue } from '@/components/workbench/hooks/usePromptQueue';
import { useStoredSession } from '@/components/workbench/hooks/useStoredSession';
import { useWindowClose } from '@/components/workbench/hooks/useWindowClose';
import { useWorkbenchViews } from '@/components/workbench/hooks/useWorkbenchViews';
import { userField } from '@/components/workbench/workbench-model';
import '@/lib/preload-fonts';

export default function IdeApp() {
  const { prompt, ask, answer: answerPrompt } = usePromptQueue();
  const { mounted, session, setSession } = useStoredSession();
  const { chatSessions, refreshChatSessions } = useChatSessionList();
  const { rootPath, setRootPath, projectName, recentProjects, selectProject, removeProject, openFolder } = useProjects({
    ask,
    chatSessions,
    refreshChatSessions,
  });
  const {
    sessionId,
    resetKey,
    startNewConversation,
    deleteConversation,
    selectSession,
    refreshSessionContext,
    forgetConversation,
    contextNotice,
    contextPushed,
    dismissContextNotice,
  } = useConversations({ session, rootPath, setRootPath, refreshChatSessions });
  const {
    tabs,
    activePath,
    setActivePath,
    openFile,
    updateTabContent,
    saveFile,
    saveAll,
    savesInFlight,
    waitForSaves,
    dismissSaveError,
    closeTab,
    reloadWrittenFile,
  } = useEditorTabs({ ask, session, sessionId, rootPath });
  useWindowClose({ tabs, savesInFlight, waitForSaves, saveAll, ask });
  useEditorWarmUp(!!session);
  const {
    showSidebar,
    toggleSidebar,
    showChat,
    toggleChat,
    settingsOpen,
    settingsTab,
    openSettings,
    openSettingsOn,
    closeSettings,
  } = useWorkbenchViews();
  const quickOpen = useShownFlagOwner();

  // The title bar reads the backend choice at each render; a choice made in
  // the settings renders it again at once.
  const [, setBackendChanges] = useState(0);
  const noteBackendChange = useCallback(() => setBackendChanges((n) => n + 1), []);

  const signOut = useCallback(async () => {
    try {
      await clearIdeSession();
    } catch {
      // Never fails; signed out either way.
    }
    setSession(null);
    forgetConversation();
  }, [setSession, forgetConversation]);

  useGlobalShortcuts({
    newConversation: () => void startNewConversation(),
    quickOpen: quickOpen.show,
    toggleSidebar,
    openSettings,
  });

  if (!mounted || session === undefined) {
    // The page's first screen, written into index.html at build. WebKit holds
    // back the paint of a page that shows almost nothing (under 200 letters and
    // no picture over 32 × 32 px) until its scripts have run, so a bare
    // "Loading…" first showed only once the whole page had started: the
    // spinner lets it paint as soon as the document and its styles are in.
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 text-sm text-[var(--text-muted)] bg-[var(--bg)]">
        <LoaderCircle size={40} strokeWidth={1.5} aria-hidden="true" className="animate-spin opacity-60" />
        Loading…
      </div>
    );
  }

  if (session === null) {
    // Tabs outlive a sign-out; closing the window still asks about their edits.
    return (
      <>
        <LoginScreen onReady={(next) => setSession(next)} />
        {prompt && <PromptDialog prompt={prompt} onChoose={answerPrompt} />}
      </>
    );
  }

  const email = userField(session, 'email');
  const plan = userField(session, 'plan');
  const hasTabs = tabs.length > 0;

  return (
    <div className="flex h-full flex-col overflow-hidden bg-[var(--bg)] text-[var(--text)]">
      <TitleBar
        projectName={projectName}
        showSidebar={showSidebar}
        onToggleSidebar={toggleSidebar}
        onToggleChat={toggleChat}
        onNewConversation={() => void startNewConversation()}
        onOpenFolder={() => void openFolder()}
        onOpenCommandPalette={quickOpen.show}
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
                onDismissSaveError={dismissSaveError}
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
                onContextPushed={contextPushed}
                contextNotice={contextNotice}
                onDismissContextNotice={dismissContextNotice}
                onOpenSettings={() => openSettingsOn('skills')}
              />
            </div>
          )}
        </div>
      </div>
      <SettingsDialog
        open={settingsOpen}
        initialTab={settingsTab}
        onClose={closeSettings}
        onContextChanged={() => void refreshSessionContext()}
        onBackendChanged={noteBackendChange}
        email={email}
        plan={plan}
        token={session.token}
      />
      <QuickOpenHost
        shown={quickOpen}
        rootPath={rootPath}
        onSelectFile={(path) => void openFile(path)}
        onOpenFolder={() => void openFolder()}
      />
      {prompt && <PromptDialog prompt={prompt} onChoose={answerPrompt} />}
    </div>
  );
}
