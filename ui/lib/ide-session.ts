import { invoke, isDesktopHost } from '@/lib/native';

/**
 * The account as the backend described it at sign-in. Any JSON value is kept
 * and passed through unchanged; the page reads only "email" and "plan".
 */
export type IdeUser = { email?: string; plan?: string; [key: string]: unknown } | null;

export type IdeSession = { token: string; user: IdeUser };

export const SESSION_MIRROR_KEY = 'vexal_ide_session';

const TAG = '[IDE Session]';

// Arguments are passed on as given, absent ones included.
function nativeCall<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(cmd, args);
}

/**
 * A usable session has a non-empty string token and a present, truthy user.
 * Anything else (a half-written mirror, a blank answer) reads as "nobody
 * signed in" rather than crashing every start on `session.user.email`.
 */
export function isUsableSession(value: unknown): value is IdeSession {
  if (!value || typeof value !== 'object') return false;
  const { token, user } = value as { token?: unknown; user?: unknown };
  return typeof token === 'string' && token !== '' && Boolean(user);
}

/** Native store first, then the local-storage mirror. Never rejects. */
export async function loadIdeSession(): Promise<IdeSession | null> {
  if (isDesktopHost()) {
    try {
      const answer = await nativeCall<unknown>('read_ide_session');
      if (isUsableSession(answer)) return { token: answer.token, user: answer.user };
    } catch (err) {
      console.warn(`${TAG} read_ide_session failed, trying localStorage next:`, err);
    }
  }
  try {
    const raw = window.localStorage.getItem(SESSION_MIRROR_KEY);
    if (!raw) return null;
    const parsed: unknown = JSON.parse(raw);
    return isUsableSession(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

/** Mirror first, then the native store. Never rejects. */
export async function saveIdeSession(session: IdeSession): Promise<void> {
  const desktop = isDesktopHost();
  try {
    // Inside the desktop program the token lives only in the protected native
    // store; the mirror must not keep it in the clear.
    const mirror = desktop ? { user: session.user } : session;
    window.localStorage.setItem(SESSION_MIRROR_KEY, JSON.stringify(mirror));
  } catch {
    // storage full or disabled: the native store still gets the session
  }
  if (desktop) {
    try {
      await nativeCall('write_ide_session', { token: session.token, user: session.user });
    } catch (err) {
      console.warn(`${TAG} write_ide_session failed:`, err);
    }
  }
}

/** Removes the mirror, then the native file. Never rejects. */
export async function clearIdeSession(): Promise<void> {
  try {
    window.localStorage.removeItem(SESSION_MIRROR_KEY);
  } catch {
    // nothing to do: a storage that cannot be written holds no mirror we could remove
  }
  if (isDesktopHost()) {
    try {
      await nativeCall('clear_ide_session');
    } catch (err) {
      console.warn(`${TAG} clear_ide_session failed:`, err);
    }
  }
}
