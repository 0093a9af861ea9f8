'use client';

import { KeyRound, Lock, Mail, Sparkles } from 'lucide-react';
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import { listenForAuthCallback, loginWithPassword, loginWithTwoFactor, startGoogleSignIn } from '@/lib/auth';
import { WEB_DOMAIN, WEB_ORIGIN } from '@/lib/config';
import { messageUnlessNative } from '@/lib/errors';
import { isDesktopHost } from '@/lib/native';
import { type IdeSession, saveIdeSession } from '@/lib/ide-session';

export type LoginScreenProps = { onReady: (session: IdeSession) => void };

const INPUT_CLASS =
  'w-full rounded-lg border border-[var(--border)] bg-[var(--bg)] py-2 pr-3 pl-9 text-[13px] text-[var(--text)] outline-none placeholder:text-[var(--text-muted)] focus:border-[var(--accent)]';
const PRIMARY_BUTTON_CLASS =
  'w-full rounded-lg bg-[var(--accent)] py-2 text-[13px] font-medium text-[var(--accent-foreground)] transition-opacity hover:opacity-90 disabled:opacity-40';
const ICON_CLASS = 'pointer-events-none absolute top-1/2 left-3 -translate-y-1/2 text-[var(--text-muted)]';

function onEnter(action: () => void) {
  return (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      action();
    }
  };
}

export function LoginScreen({ onReady }: LoginScreenProps) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [tempToken, setTempToken] = useState<string | null>(null);
  // Guards Enter as well as the buttons: state updates land too late to stop a
  // second key press from starting a second request.
  const busyRef = useRef(false);
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;
  const codeInputRef = useRef<HTMLInputElement>(null);
  const desktop = isDesktopHost();

  useEffect(() => {
    let active = true;
    let remove: (() => void) | undefined;
    void listenForAuthCallback({
      onLoggedIn: async (session) => {
        await saveIdeSession(session);
        onReadyRef.current(session);
      },
      onError: (message) => {
        if (active) setError(message);
      },
    }).then((remover) => {
      if (active) remove = remover;
      else remover?.();
    });
    return () => {
      active = false;
      remove?.();
    };
  }, []);

  useEffect(() => {
    if (tempToken) codeInputRef.current?.focus();
  }, [tempToken]);

  function begin(): boolean {
    if (busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    return true;
  }

  function end() {
    busyRef.current = false;
    setBusy(false);
  }

  // Signed in: the screen stays busy until it goes, so a key pressed in the
  // meantime sends no further attempt (with a token already used up).
  async function finish(session: IdeSession) {
    await saveIdeSession(session);
    onReadyRef.current(session);
  }

  async function signInWithPassword() {
    const trimmedEmail = email.trim();
    if (!trimmedEmail || !password) return;
    if (!begin()) return;
    try {
      const answer = await loginWithPassword(trimmedEmail, password);
      if (answer.requires2FA === true) {
        if (answer.tempToken) setTempToken(answer.tempToken);
        end();
        return;
      }
      await finish({ token: answer.token as string, user: answer.user ?? null });
    } catch (err) {
      setError(messageUnlessNative(err, 'Login failed'));
      end();
    }
  }

  async function verifyCode() {
    const trimmedCode = code.trim();
    if (!tempToken || !trimmedCode) return;
    if (!begin()) return;
    try {
      const answer = await loginWithTwoFactor(tempToken, trimmedCode);
      await finish({ token: answer.token as string, user: answer.user ?? null });
    } catch (err) {
      setError(messageUnlessNative(err, 'Invalid code'));
      end();
    }
  }

  async function continueWithGoogle() {
    setError(null);
    try {
      await startGoogleSignIn();
    } catch (err) {
      setError(messageUnlessNative(err, "Couldn't open Google sign-in"));
    }
  }

  function back() {
    setTempToken(null);
    setCode('');
    setError(null);
  }

  const errorLine = error ? <p className="text-[12px] text-red-400">{error}</p> : null;

  return (
    <div className="flex h-full items-center justify-center p-6">
      <div className="w-full max-w-sm rounded-2xl border border-[var(--border)] bg-[var(--bg-elevated)] p-6 shadow-2xl shadow-black/40">
        {tempToken ? (
          <div className="flex flex-col gap-4">
            <div className="flex items-center gap-2.5">
              <span className="flex h-7 w-7 items-center justify-center rounded-lg bg-[var(--accent)]/15">
                <Lock size={15} className="text-[var(--accent)]" />
              </span>
              <h1 className="font-serif text-lg font-medium">Two-factor authentication</h1>
            </div>
            <p className="text-[13px] text-[var(--text-muted)]">Enter the 6-digit code from your authenticator app.</p>
            <div className="relative">
              <KeyRound size={14} className={ICON_CLASS} />
              <input
                ref={codeInputRef}
                type="text"
                inputMode="text"
                autoComplete="one-time-code"
                placeholder="123456 or backup code"
                value={code}
                onChange={(e) => setCode(e.target.value)}
                onKeyDown={onEnter(() => void verifyCode())}
                className={`${INPUT_CLASS} tracking-widest placeholder:tracking-normal`}
              />
            </div>
            {errorLine}
            <button
              type="button"
              className={PRIMARY_BUTTON_CLASS}
              disabled={busy || !code.trim()}
              onClick={() => void verifyCode()}
            >
              {busy ? 'Verifying…' : 'Verify'}
            </button>
            <button
              type="button"
              className="self-start text-[12px] text-[var(--text-muted)] hover:text-[var(--text)]"
              onClick={back}
            >
              ← Back
            </button>
          </div>
        ) : (
          <div className="flex flex-col gap-4">
            <div className="flex items-center gap-2.5">
              <span className="flex h-7 w-7 items-center justify-center rounded-lg bg-[var(--accent)]/15">
                <Sparkles size={15} className="text-[var(--accent)]" />
              </span>
              <h1 className="font-serif text-lg font-medium">Vexal IDE</h1>
            </div>
            <p className="text-[13px] text-[var(--text-muted)]">Sign in with your {WEB_DOMAIN} account.</p>
            {desktop ? (
              <>
                <button
                  type="button"
                  onClick={() => void continueWithGoogle()}
                  className="w-full rounded-lg border border-[var(--border-strong)] bg-[var(--bg)] py-2 text-[13px] font-medium hover:bg-white/5"
                >
                  Continue with Google
                </button>
                <div className="flex items-center gap-3">
                  <span className="h-px flex-1 bg-[var(--border)]" />
                  <span className="text-[11px] text-[var(--text-muted)]">OR</span>
                  <span className="h-px flex-1 bg-[var(--border)]" />
                </div>
              </>
            ) : null}
            <div className="flex flex-col gap-2.5">
              <div className="relative">
                <Mail size={14} className={ICON_CLASS} />
                <input
                  type="email"
                  autoComplete="username"
                  placeholder="name@company.com"
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                  onKeyDown={onEnter(() => void signInWithPassword())}
                  className={INPUT_CLASS}
                />
              </div>
              <div className="relative">
                <Lock size={14} className={ICON_CLASS} />
                <input
                  type="password"
                  autoComplete="current-password"
                  placeholder="Password"
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                  onKeyDown={onEnter(() => void signInWithPassword())}
                  className={INPUT_CLASS}
                />
              </div>
            </div>
            {errorLine}
            <button
              type="button"
              className={PRIMARY_BUTTON_CLASS}
              disabled={busy || !email.trim() || !password}
              onClick={() => void signInWithPassword()}
            >
              {busy ? 'Signing in…' : 'Sign in with password'}
            </button>
            <a
              href={`${WEB_ORIGIN}/register`}
              target="_blank"
              rel="noreferrer"
              className="text-center text-[12px] text-[var(--text-muted)] underline"
            >
              No account? Create one →
            </a>
          </div>
        )}
      </div>
    </div>
  );
}

export default LoginScreen;
