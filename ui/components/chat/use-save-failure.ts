// Why the shown conversation could not be stored, while it is not (the chat
// store keeps it and tries again); null once a save succeeds.

import { useCallback, useSyncExternalStore } from 'react';
import { saveFailure, subscribeSaveFailures } from '@/lib/chat/history';

export function useSaveFailure(sessionId: string | null): string | null {
  const read = useCallback(() => (sessionId ? saveFailure(sessionId) : null), [sessionId]);
  return useSyncExternalStore(subscribeSaveFailures, read, () => null);
}
