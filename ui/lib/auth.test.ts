import { createHash } from 'node:crypto';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const host = vi.hoisted(() => ({ desktop: false, invoke: vi.fn(), listen: vi.fn() }));
vi.mock('@/lib/native/desktop', () => ({ isDesktopHost: () => host.desktop }));
vi.mock('@/lib/native/ipc', () => ({ invoke: host.invoke, listen: host.listen }));

import {
  type AuthCallbacks,
  buildAuthorizationUrl,
  createPkceVerifier,
  DEEP_LINK_EVENT,
  handleAuthCallbackUrl,
  listenForAuthCallback,
  loginWithPassword,
  loginWithTwoFactor,
  pkceChallenge,
  PKCE_VERIFIER_KEY,
  startGoogleSignIn,
} from './auth';
import { SELECTED_BACKEND_URL_KEY } from './backend-client';
import { DEFAULT_API_ORIGIN, GOOGLE_AUTH_URL, GOOGLE_CLIENT_ID, WEB_ORIGIN } from './config';

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  host.desktop = false;
  host.invoke.mockReset();
  host.listen.mockReset();
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
});

function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status });
}

function callbacks() {
  const seen: Array<[string, unknown]> = [];
  const cb: AuthCallbacks = {
    onLoggedIn: (s) => seen.push(['loggedIn', s]),
    onError: (m) => seen.push(['error', m]),
  };
  return { seen, cb };
}

// Each test uses links of its own: links handled once are skipped for the rest of the run.
let linkNo = 0;
const link = (query: string) => `vexalide://auth/callback?${query}&n=${++linkNo}`;

describe('PKCE', () => {
  it('makes 64 lower-case hex digits, fresh each time', () => {
    const a = createPkceVerifier();
    expect(a).toMatch(/^[0-9a-f]{64}$/);
    expect(createPkceVerifier()).not.toBe(a);
  });

  it('derives the S256 challenge from the verifier text', async () => {
    const verifier = createPkceVerifier();
    const expected = createHash('sha256').update(verifier, 'utf8').digest('base64url');
    const challenge = await pkceChallenge(verifier);
    expect(challenge).toBe(expected);
    expect(challenge).toMatch(/^[A-Za-z0-9_-]{43}$/);
  });

  it('matches the RFC 7636 example', async () => {
    expect(await pkceChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe(
      'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
    );
  });

  it('puts the challenge in state and no code_challenge parameter', () => {
    const url = buildAuthorizationUrl('CHALLENGE_x-1');
    const [base, query] = url.split('?');
    expect(base).toBe(GOOGLE_AUTH_URL);
    expect(query).toBe(
      new URLSearchParams([
        ['client_id', GOOGLE_CLIENT_ID],
        ['redirect_uri', `${WEB_ORIGIN}/api/auth/google/callback`],
        ['response_type', 'code'],
        ['scope', 'openid email profile'],
        ['state', 'login_ide.CHALLENGE_x-1'],
        ['prompt', 'select_account'],
      ]).toString(),
    );
    expect(query).toContain('scope=openid+email+profile');
    expect(query).not.toContain('code_challenge');
  });
});

describe('password and second-factor requests', () => {
  it('posts the password sign-in to the chosen node with the client headers', async () => {
    localStorage.setItem(SELECTED_BACKEND_URL_KEY, 'https://sg.example.com');
    fetchMock.mockResolvedValue(json({ token: 't', user: { email: 'a' } }));
    expect(await loginWithPassword('a@b.c', ' pw ')).toEqual({ token: 't', user: { email: 'a' } });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('https://sg.example.com/api/auth/login');
    expect(init?.method).toBe('POST');
    expect(init?.headers).toEqual({ 'Content-Type': 'application/json', 'x-vexal-client': 'ide' });
    expect(init?.body).toBe('{"email":"a@b.c","password":" pw ","client":"ide"}');
  });

  it('returns a second-factor answer as it is', async () => {
    fetchMock.mockResolvedValue(json({ requires2FA: true, tempToken: 'tmp' }));
    expect(await loginWithPassword('a', 'b')).toEqual({ requires2FA: true, tempToken: 'tmp' });
  });

  it('posts the second factor with the temporary token', async () => {
    fetchMock.mockResolvedValue(json({ token: 't', user: { email: 'a' } }));
    await loginWithTwoFactor('tmp', '123456');
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe(`${DEFAULT_API_ORIGIN}/api/auth/2fa/login`);
    expect(init?.body).toBe('{"tempToken":"tmp","code":"123456","client":"ide"}');
  });

  it.each([
    [
      'password: the answer error',
      () => loginWithPassword('a', 'b'),
      () => json({ error: 'Invalid email or password' }, 401),
      'Invalid email or password',
    ],
    ['password: no error text', () => loginWithPassword('a', 'b'), () => json({}, 429), 'Login failed (429)'],
    [
      'password: a body that is not JSON',
      () => loginWithPassword('a', 'b'),
      () => new Response('<html>', { status: 500 }),
      'Login failed (500)',
    ],
    [
      'password: 2xx without a token',
      () => loginWithPassword('a', 'b'),
      () => json({ user: { email: 'a' } }),
      'Login failed',
    ],
    ['password: 2xx without a user', () => loginWithPassword('a', 'b'), () => json({ token: 't' }), 'Login failed'],
    [
      'password: 2xx that is not JSON',
      () => loginWithPassword('a', 'b'),
      () => new Response('ok', { status: 200 }),
      'Login failed',
    ],
    [
      '2FA: the answer error',
      () => loginWithTwoFactor('t', 'c'),
      () => json({ error: 'Invalid code' }, 401),
      'Invalid code',
    ],
    [
      '2FA: no error text',
      () => loginWithTwoFactor('t', 'c'),
      () => json({ error: '' }, 400),
      'Verification failed (400)',
    ],
    [
      '2FA: 2xx with an empty token',
      () => loginWithTwoFactor('t', 'c'),
      () => json({ token: '', user: { email: 'a' } }),
      'Verification failed',
    ],
  ])('%s', async (_name, call, response, message) => {
    fetchMock.mockResolvedValue(response());
    await expect(call()).rejects.toThrow(new Error(message));
  });
});

describe('startGoogleSignIn', () => {
  it('outside the desktop program fails with its text and opens nothing', async () => {
    await expect(startGoogleSignIn()).rejects.toThrow('Google sign-in requires the Vexal IDE desktop app.');
    expect(host.invoke).not.toHaveBeenCalled();
    expect(sessionStorage.getItem(PKCE_VERIFIER_KEY)).toBeNull();
  });

  it('keeps a fresh verifier and opens the request with its challenge', async () => {
    host.desktop = true;
    host.invoke.mockResolvedValue(null);
    sessionStorage.setItem(PKCE_VERIFIER_KEY, 'old');
    await startGoogleSignIn();
    const verifier = sessionStorage.getItem(PKCE_VERIFIER_KEY)!;
    expect(verifier).toMatch(/^[0-9a-f]{64}$/);
    expect(host.invoke).toHaveBeenCalledWith('plugin:shell|open', {
      path: buildAuthorizationUrl(await pkceChallenge(verifier)),
    });
  });

  it('passes a refused open on', async () => {
    host.desktop = true;
    host.invoke.mockRejectedValue('Command plugin:shell|open not allowed by ACL');
    await expect(startGoogleSignIn()).rejects.toBe('Command plugin:shell|open not allowed by ACL');
  });
});

describe('handleAuthCallbackUrl', () => {
  it('exchanges the code with the verifier at the default origin and removes the verifier first', async () => {
    localStorage.setItem(SELECTED_BACKEND_URL_KEY, 'https://sg.example.com');
    sessionStorage.setItem(PKCE_VERIFIER_KEY, 'v'.repeat(64));
    fetchMock.mockImplementation(async () => {
      expect(sessionStorage.getItem(PKCE_VERIFIER_KEY)).toBeNull();
      return json({ token: 'tok', user: { email: 'g@x' }, extra: 1 });
    });
    const { seen, cb } = callbacks();
    await handleAuthCallbackUrl(link('code=abc%2B1'), cb);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe(`${DEFAULT_API_ORIGIN}/api/auth/desktop-exchange`);
    expect(init?.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(init?.body).toBe(JSON.stringify({ code: 'abc+1', verifier: 'v'.repeat(64) }));
    expect(seen).toEqual([['loggedIn', { token: 'tok', user: { email: 'g@x' } }]]);
  });

  it('sends an empty verifier when none is kept', async () => {
    fetchMock.mockResolvedValue(json({ token: 'tok', user: { email: 'g' } }));
    await handleAuthCallbackUrl(link('code=c'), callbacks().cb);
    expect(JSON.parse(String(fetchMock.mock.calls[0][1]?.body))).toEqual({ code: 'c', verifier: '' });
  });

  it.each([
    ['an error parameter, decoded', 'error=Google+sign-in+was%20cancelled.', 'Google sign-in was cancelled.', false],
    ['error and code together', 'error=denied&code=c', 'denied', false],
  ])('%s shows the text and exchanges nothing', async (_name, query, message) => {
    sessionStorage.setItem(PKCE_VERIFIER_KEY, 'keep');
    const { seen, cb } = callbacks();
    await handleAuthCallbackUrl(link(query), cb);
    expect(seen).toEqual([['error', message]]);
    expect(fetchMock).not.toHaveBeenCalled();
    expect(sessionStorage.getItem(PKCE_VERIFIER_KEY)).toBe('keep');
  });

  it.each([
    ['a refused exchange with its text', () => json({ error: 'Code expired' }, 400), 'Code expired'],
    ['a refused exchange without text', () => json({}, 400), 'Sign-in failed'],
    ['a 2xx exchange without a token', () => json({ user: { email: 'g' } }), 'Sign-in failed'],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
    ['a thrown non-error', () => Promise.reject('boom'), 'Sign-in failed'],
  ])('%s reports through onError', async (_name, response, message) => {
    fetchMock.mockImplementation(response as () => Promise<Response>);
    const { seen, cb } = callbacks();
    await handleAuthCallbackUrl(link('code=c'), cb);
    expect(seen).toEqual([['error', message]]);
  });

  it.each([
    ['another path of the scheme', 'vexalide://open?code=c'],
    ['another scheme', 'https://auth/callback?code=c'],
    ['neither parameter', 'vexalide://auth/callback?state=x'],
  ])('ignores %s', async (_name, url) => {
    const { seen, cb } = callbacks();
    await handleAuthCallbackUrl(url, cb);
    expect(seen).toEqual([]);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('does not exchange a link it has already handled in this run', async () => {
    fetchMock.mockImplementation(async () => json({ error: 'Code already used' }, 400));
    const url = link('code=once');
    const first = callbacks();
    await handleAuthCallbackUrl(url, first.cb);
    const again = callbacks();
    await handleAuthCallbackUrl(url, again.cb);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(again.seen).toEqual([]);
  });
});

describe('listenForAuthCallback', () => {
  it('does nothing outside the desktop program', async () => {
    expect(await listenForAuthCallback(callbacks().cb)).toBeUndefined();
    expect(host.invoke).not.toHaveBeenCalled();
    expect(host.listen).not.toHaveBeenCalled();
  });

  it('handles the current links, then each new one, and returns the remover', async () => {
    host.desktop = true;
    const startLink = link('error=first');
    host.invoke.mockResolvedValue([startLink, 'vexalide://elsewhere']);
    const remove = vi.fn();
    let handler!: (payload: unknown) => void;
    host.listen.mockImplementation(async (_event: string, h: (p: unknown) => void) => {
      handler = h;
      return remove;
    });
    const { seen, cb } = callbacks();
    const remover = await listenForAuthCallback(cb);
    expect(host.invoke).toHaveBeenCalledWith('plugin:deep-link|get_current');
    expect(host.listen).toHaveBeenCalledWith(DEEP_LINK_EVENT, expect.any(Function));
    handler([link('error=second')]);
    await Promise.resolve();
    expect(seen).toEqual([
      ['error', 'first'],
      ['error', 'second'],
    ]);
    expect(remover).toBe(remove);
  });

  it('counts a failed get_current as no links and a failed subscription as no remover', async () => {
    host.desktop = true;
    host.invoke.mockRejectedValue('no deep link facility');
    host.listen.mockRejectedValue('not allowed');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await listenForAuthCallback(callbacks().cb)).toBeUndefined();
    expect(warn).not.toHaveBeenCalled();
  });
});
