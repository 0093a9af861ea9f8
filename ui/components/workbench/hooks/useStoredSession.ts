// The signed-in session: undefined until the stored one is known, null while
// nobody is signed in.

import { useEffect, useState } from 'react';
import { type IdeSession, loadIdeSession } from '@/lib/ide-session';

export function useStoredSession() {
  const [mounted, setMounted] = useState(false);
  const [session, setSession] = useState<IdeSession | null | undefined>(undefined);

  useEffect(() => {
    let cancelled = false;
    setMounted(true);
    loadIdeSession().then(
      (stored) => {
        if (!cancelled) setSession(stored ?? null);
      },
      () => {
        if (!cancelled) setSession(null);
      },
    );
    return () => {
      cancelled = true;
    };
  }, []);

  return { mounted, session, setSession };
}
