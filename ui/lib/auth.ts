import { getApiBaseUrl } from '@/lib/backend-client';
import { DEFAULT_API_ORIGIN, GOOGLE_AUTH_URL, GOOGLE_CLIENT_ID, WEB_ORIGIN } from '@/lib/config';
import { messageUnlessNative } from '@/lib/errors';
import { invoke, isDesktopHost, listen } from '@/lib/native';
import { type IdeSession, type IdeUser, isUsableSession } from '@/lib/ide-session';

/** The answer of the sign-in endpoints as the page reads it. */
export type AuthResponse = {
  token?: string;
  user?: IdeUser;
  requires2FA?: boolean;
  tempToken?: string;
  error?: string;
};

export type AuthCallbacks = {
  onLoggedIn: (session: IdeSession) => void;
  onError: (message: string) => void;
};

export const PKCE_VERIFIER_KEY = 'vexal_ide_oauth_pkce_verifier';
export const AUTH_CALLBACK_PREFIX = 'vexalide://auth/callback';
export const DEEP_LINK_EVENT = 'deep-link://new-url';

// Only the query of a callback link matters; the scheme part is swapped for a
// fixed origin so the standard URL parser can read it.
const CALLBACK_PARSE_ORIGIN = 'https://callback.vexal.invalid/';

/** 32 random bytes as 64 lower-case hex digits. */
export function createPkceVerifier(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The S256 challenge: base64url of SHA-256 over the verifier's characters, no padding. */
export async function pkceChallenge(verifier: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
  let binary = '';
  for (const b of digest) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** Google's authorization request; the challenge travels inside state. */
export function buildAuthorizationUrl(challenge: string): string {
  const params = new URLSearchParams();
  params.set('client_id', GOOGLE_CLIENT_ID);
  params.set('redirect_uri', `${WEB_ORIGIN}/api/auth/google/callback`);
  params.set('response_type', 'code');
  params.set('scope', 'openid email profile');
  params.set('state', `login_ide.${challenge}`);
  params.set('prompt', 'select_account');
  return `${GOOGLE_AUTH_URL}?${params.toString()}`;
}

async function postAuth(
  url: string,
  headers: Record<string, string>,
  body: Record<string, string>,
  refusedText: (status: number) => string,
): Promise<AuthResponse> {
  const res = await fetch(url, { method: 'POST', headers, body: JSON.stringify(body) });
  let data: AuthResponse = {};
  try {
    const parsed: unknown = await res.json();
    if (parsed && typeof parsed === 'object') data = parsed as AuthResponse;
  } catch {
    data = {};
  }
  if (!res.ok) {
    throw new Error(typeof data.error === 'string' && data.error !== '' ? data.error : refusedText(res.status));
  }
  return data;
}

const CLIENT_HEADERS = { 'Content-Type': 'application/json', 'x-vexal-client': 'ide' };

/**
 * Password sign-in. A success without a usable token and user is a failure:
 * storing it would leave the page sending "Bearer undefined".
 */
export async function loginWithPassword(email: string, password: string): Promise<AuthResponse> {
  const data = await postAuth(
    `${getApiBaseUrl()}/api/auth/login`,
    CLIENT_HEADERS,
    { email, password, client: 'ide' },
    (status) => `Login failed (${status})`,
  );
  if (data.requires2FA !== true && !isUsableSession(data)) throw new Error('Login failed');
  return data;
}

export async function loginWithTwoFactor(tempToken: string, code: string): Promise<AuthResponse> {
  const data = await postAuth(
    `${getApiBaseUrl()}/api/auth/2fa/login`,
    CLIENT_HEADERS,
    { tempToken, code, client: 'ide' },
    (status) => `Verification failed (${status})`,
  );
  if (!isUsableSession(data)) throw new Error('Verification failed');
  return data;
}

/** Trades a browser sign-in code for a session; always at the default origin. */
export async function exchangeDesktopCode(code: string, verifier: string): Promise<IdeSession> {
  const data = await postAuth(
    `${DEFAULT_API_ORIGIN}/api/auth/desktop-exchange`,
    { 'Content-Type': 'application/json' },
    { code, verifier },
    () => 'Sign-in failed',
  );
  if (!isUsableSession(data)) throw new Error('Sign-in failed');
  return { token: data.token, user: data.user };
}

/** Opens the authorization page in the system browser with a fresh verifier. */
export async function startGoogleSignIn(): Promise<void> {
  if (!isDesktopHost()) throw new Error('Google sign-in requires the Vexal IDE desktop app.');
  const verifier = createPkceVerifier();
  window.sessionStorage.setItem(PKCE_VERIFIER_KEY, verifier);
  const challenge = await pkceChallenge(verifier);
  await invoke('plugin:shell|open', { path: buildAuthorizationUrl(challenge) });
}

// Callback links already handled in this run. The deep-link facility keeps
// reporting the last link, so without this a sign-out would show the sign-in
// view again and re-send a spent code.
const handledCallbacks = new Set<string>();

/** Finishes a browser sign-in from its "vexalide://auth/callback" link. */
export async function handleAuthCallbackUrl(url: string, callbacks: AuthCallbacks): Promise<void> {
  if (typeof url !== 'string' || !url.startsWith(AUTH_CALLBACK_PREFIX)) return;
  if (handledCallbacks.has(url)) return;
  let params: URLSearchParams;
  try {
    params = new URL(CALLBACK_PARSE_ORIGIN + url.slice('vexalide://'.length)).searchParams;
  } catch {
    return;
  }
  handledCallbacks.add(url);
  const error = params.get('error') ?? '';
  if (error) {
    callbacks.onError(error);
    return;
  }
  const code = params.get('code') ?? '';
  if (!code) return;

  let session: IdeSession;
  try {
    // The verifier is spent by the first attempt, whatever its outcome.
    const verifier = window.sessionStorage.getItem(PKCE_VERIFIER_KEY) ?? '';
    window.sessionStorage.removeItem(PKCE_VERIFIER_KEY);
    session = await exchangeDesktopCode(code, verifier);
  } catch (err) {
    callbacks.onError(messageUnlessNative(err, 'Sign-in failed'));
    return;
  }
  callbacks.onLoggedIn(session);
}

function handleUrls(urls: unknown, callbacks: AuthCallbacks) {
  if (!Array.isArray(urls)) return;
  for (const u of urls) {
    if (typeof u === 'string') void handleAuthCallbackUrl(u, callbacks);
  }
}

/**
 * Handles the link the program was started with, then every later one, for as
 * long as the returned remover has not been called. Outside the desktop
 * program there is nothing to listen to.
 */
export async function listenForAuthCallback(callbacks: AuthCallbacks): Promise<(() => void) | undefined> {
  if (!isDesktopHost()) return undefined;
  let current: unknown = null;
  try {
    current = await invoke<unknown>('plugin:deep-link|get_current');
  } catch {
    current = null;
  }
  handleUrls(current, callbacks);
  try {
    return await listen<unknown>(DEEP_LINK_EVENT, (payload) => handleUrls(payload, callbacks));
  } catch {
    return undefined;
  }
}
