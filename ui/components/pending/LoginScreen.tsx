'use client';

// Stand-in for the sign-in view; the real LoginScreen replaces it.
import type { IdeSession } from '@/lib/pending/subsystem3';

export type LoginScreenProps = { onReady: (session: IdeSession) => void };

export function LoginScreen(_props: LoginScreenProps) {
  return (
    <div className="flex h-full items-center justify-center text-sm text-[var(--text-muted)]">
      Sign-in is not available in this build yet.
    </div>
  );
}
