// The conversation on screen and its backend session: a session is created for
// every root (and sign-in), a new conversation starts a fresh one, a deleted
// current one is replaced, a chosen one is shown and its project followed.

import { useCallback, useEffect, useRef, useState } from 'react';
import { BackendRefusal, createChatSession, pushSessionContext } from '@/lib/backend-client';
import { fetchAvailableTools } from '@/lib/bridge/client';
import { clearChatHistory, setChatProject } from '@/lib/chat/history';
import type { IdeSession } from '@/lib/ide-session';
import { buildSkillsPrompt } from '@/lib/skills/store';
import type { ChatSessionSummary } from '@/lib/types';
import { projectContext, projectNameOf } from '@/components/workbench/workbench-model';
import { useLatest } from './useLatest';

/** What the chat shows when the backend refused a new conversation. */
export function conversationRefusedText(err: BackendRefusal): string {
  return `No new conversation: the backend refused it (${err.message})`;
}

/** What the chat shows when the backend refused the skills and tools of a conversation. */
export function contextRefusedText(err: Error): string {
  return `Skills and tools not applied: the backend refused them (${err.message})`;
}

export function useConversations({
  session,
  rootPath,
  setRootPath,
  refreshChatSessions,
}: {
  session: IdeSession | null | undefined;
  rootPath: string | null;
  setRootPath: (root: string | null) => void;
  refreshChatSessions: () => Promise<void>;
}) {
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [resetKey, setResetKey] = useState(0);
  // A refusal of the backend the user must hear of (the skills too large for a session, …).
  const [contextNotice, setContextNotice] = useState<string | null>(null);
  const latest = useLatest({ session, rootPath, sessionId });

  const aliveRef = useRef(false);
  // Raised at every backend-session run (and when a selection supersedes it);
  // an answer of an older run is dropped.
  const sessionRunRef = useRef(0);
  // Set when a selected conversation moves the root: that root change keeps
  // the selected conversation instead of creating a new one.
  const keepSessionOnRootChangeRef = useRef(false);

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
          setContextNotice(null);
          if (chosenName) {
            void setChatProject(id, chosenName, root ?? undefined).catch(() => undefined);
          }
        } catch (err) {
          console.warn('[Workbench] Could not start a new conversation:', err);
          if (err instanceof BackendRefusal) setContextNotice(conversationRefusedText(err));
          setSessionId((cur) => (cur === null ? previousId : cur));
          return;
        }
      }
      void refreshChatSessions();
    },
    [latest, refreshChatSessions],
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
            setContextNotice(null);
          } catch (err) {
            console.warn('[Workbench] Could not replace the deleted conversation:', err);
            if (err instanceof BackendRefusal) setContextNotice(conversationRefusedText(err));
            return;
          }
        }
      }
      await refreshChatSessions();
    },
    [latest, refreshChatSessions],
  );

  const selectSession = useCallback(
    (summary: ChatSessionSummary) => {
      // A creation still in flight must not replace the conversation chosen now.
      sessionRunRef.current += 1;
      setSessionId(summary.id);
      if (summary.projectPath && summary.projectPath !== latest.current.rootPath) {
        keepSessionOnRootChangeRef.current = true;
        setRootPath(summary.projectPath);
      }
    },
    [latest, setRootPath],
  );

  /** Pushes the project, the skills and the tools to the current backend session. */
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
      setContextNotice(null);
    } catch (err) {
      // The backend keeps its previous context; a refusal is shown.
      if (err instanceof BackendRefusal) setContextNotice(contextRefusedText(err));
    }
  }, [latest]);

  /** How the chat's push before a prompt ended. */
  const contextPushed = useCallback((refusal: Error | null) => {
    setContextNotice(refusal ? contextRefusedText(refusal) : null);
  }, []);
  const dismissContextNotice = useCallback(() => setContextNotice(null), []);

  /** Forgets the conversation, so the next sign-in (perhaps of another user) never sends to it. */
  const forgetConversation = useCallback(() => setSessionId(null), []);

  useEffect(() => {
    aliveRef.current = true;
    return () => {
      aliveRef.current = false;
    };
  }, []);

  // A backend session for every root and sign-in.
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
        setContextNotice(null);
      } catch (err) {
        console.warn('[Workbench] Could not create a backend session:', err);
        if (err instanceof BackendRefusal && run === sessionRunRef.current && aliveRef.current)
          setContextNotice(conversationRefusedText(err));
      }
    })();
  }, [session, rootPath]);

  return {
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
  };
}
