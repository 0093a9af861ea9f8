// The stored conversations the sidebar lists, read at start and whenever a
// view says the list may have changed.

import { useCallback, useEffect, useRef, useState } from 'react';
import { listChatSessions } from '@/lib/chat/history';
import type { ChatSessionSummary } from '@/lib/types';

export function useChatSessionList() {
  const [chatSessions, setChatSessions] = useState<ChatSessionSummary[]>([]);
  const aliveRef = useRef(false);

  const refreshChatSessions = useCallback(async () => {
    try {
      const list = await listChatSessions();
      if (aliveRef.current) setChatSessions(Array.isArray(list) ? list : []);
    } catch {
      // The list keeps its previous value.
    }
  }, []);

  useEffect(() => {
    aliveRef.current = true;
    void refreshChatSessions();
    return () => {
      aliveRef.current = false;
    };
  }, [refreshChatSessions]);

  return { chatSessions, refreshChatSessions };
}
