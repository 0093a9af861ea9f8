// Why the shown conversation could not be stored, while it is not (the chat
// store keeps it and tries again); null once a save succeeds, which is told
// through `onStored` (the sidebar lists the conversation only then).

import { useCallback, useEffect, useRef, useSyncExternalStore } from 'react';
import { saveFailure, subscribeSaveFailures } from '@/lib/chat/history';

export function useSaveFailure(sessionId: string | null, onStored: () => void): string | null {
  const read = useCallback(() => (sessionId ? saveFailure(sessionId) : null), [sessionId]);
  const failure = useSyncExternalStore(subscribeSaveFailures, read, () => null);
  const failed = useRef(false);
  useEffect(() => {
    if (failure !== null) {
      failed.current = true;
    } else if (failed.current) {
      failed.current = false;
      onStored();
    }
  }, [failure, onStored]);
  return failure;
}
