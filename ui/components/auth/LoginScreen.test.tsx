import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '@/test-support/deferred';

const host = vi.hoisted(() => ({ desktop: false, invoke: vi.fn(), listen: vi.fn() }));
vi.mock('@/lib/native/desktop', () => ({ isDesktopHost: () => host.desktop }));
vi.mock('@/lib/native/ipc', () => ({ invoke: host.invoke, listen: host.listen }));

import { PKCE_VERIFIER_KEY } from '@/lib/auth';
import { SESSION_MIRROR_KEY } from '@/lib/ide-session';
import { LoginScreen } from './LoginScreen';

const fetchMock = vi.fn<typeof fetch>();

function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status });
}

beforeEach(() => {
  host.desktop = false;
  host.invoke.mockReset();
  host.listen.mockReset();
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
});

const emailInput = () => screen.getByPlaceholderText('name@company.com');
const passwordInput = () => screen.getByPlaceholderText('Password');
const signInButton = () => screen.getByRole('button', { name: /Sign in with password|Signing in…/ });

function fillCredentials(email = 'ada@x.dev', password = 'secret') {
  fireEvent.change(emailInput(), { target: { value: email } });
  fireEvent.change(passwordInput(), { target: { value: password } });
}

describe('LoginScreen sign-in card', () => {
  it('outside the desktop program shows no Google option and listens for nothing', () => {
    render(<LoginScreen onReady={vi.fn()} />);
    expect(screen.getByText('Vexal IDE')).toBeTruthy();
    expect(screen.queryByText('Continue with Google')).toBeNull();
    expect(screen.queryByText('OR')).toBeNull();
    expect(host.invoke).not.toHaveBeenCalled();
    const link = screen.getByText('No account? Create one →') as HTMLAnchorElement;
    expect(link.getAttribute('href')).toMatch(/\/register$/);
    expect(link.target).toBe('_blank');
    expect(link.rel).toBe('noreferrer');
  });

  it.each([
    ['', 'pw', true],
    ['   ', 'pw', true],
    ['a@b', '', true],
    ['a@b', '  ', false],
  ])('email %j and password %j: button disabled %s', (email, password, disabled) => {
    render(<LoginScreen onReady={vi.fn()} />);
    fillCredentials(email, password);
    expect((signInButton() as HTMLButtonElement).disabled).toBe(disabled);
    fireEvent.keyDown(passwordInput(), { key: 'Enter' });
    expect(fetchMock).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });

  it('signs in with the trimmed e-mail, stores the session, then hands it on', async () => {
    const onReady = vi.fn();
    fetchMock.mockResolvedValue(json({ token: 'tok', user: { email: 'ada@x.dev', plan: 'pro' } }));
    render(<LoginScreen onReady={onReady} />);
    fillCredentials('  ada@x.dev ', ' pw ');
    fireEvent.click(signInButton());
    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
    const session = { token: 'tok', user: { email: 'ada@x.dev', plan: 'pro' } };
    expect(onReady).toHaveBeenCalledWith(session);
    expect(JSON.parse(String(fetchMock.mock.calls[0][1]?.body))).toMatchObject({
      email: 'ada@x.dev',
      password: ' pw ',
    });
    expect(JSON.parse(localStorage.getItem(SESSION_MIRROR_KEY)!)).toEqual(session);
  });

  it('while busy the button says so, and Enter starts no second request', async () => {
    const answer = deferred<Response>();
    fetchMock.mockReturnValue(answer.promise);
    render(<LoginScreen onReady={vi.fn()} />);
    fillCredentials();
    fireEvent.keyDown(passwordInput(), { key: 'Enter' });
    fireEvent.keyDown(passwordInput(), { key: 'Enter' });
    fireEvent.keyDown(emailInput(), { key: 'Enter' });
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(signInButton().textContent).toBe('Signing in…');
    expect((signInButton() as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.resolve(json({ error: 'Invalid email or password' }, 401)));
    expect(await screen.findByText('Invalid email or password')).toBeTruthy();
    expect(signInButton().textContent).toBe('Sign in with password');
  });

  it.each([
    ['a refusal without text', () => json({}, 503), 'Login failed (503)'],
    ['an answer without a token', () => json({ user: { email: 'a' } }), 'Login failed'],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
  ])('shows %s and stores nothing', async (_name, response, message) => {
    fetchMock.mockImplementation(response as () => Promise<Response>);
    const onReady = vi.fn();
    render(<LoginScreen onReady={onReady} />);
    fillCredentials();
    fireEvent.click(signInButton());
    expect(await screen.findByText(message)).toBeTruthy();
    expect(onReady).not.toHaveBeenCalled();
    expect(localStorage.getItem(SESSION_MIRROR_KEY)).toBeNull();
    expect((emailInput() as HTMLInputElement).value).toBe('ada@x.dev');
  });

  it('a second-factor answer without a temporary token stays on the card without a message', async () => {
    fetchMock.mockResolvedValue(json({ requires2FA: true }));
    render(<LoginScreen onReady={vi.fn()} />);
    fillCredentials();
    fireEvent.click(signInButton());
    await waitFor(() => expect(signInButton().textContent).toBe('Sign in with password'));
    expect(screen.queryByText('Two-factor authentication')).toBeNull();
    expect(screen.queryByText(/failed/i)).toBeNull();
  });
});

describe('LoginScreen second-factor card', () => {
  async function toSecondFactor() {
    fetchMock.mockResolvedValueOnce(json({ requires2FA: true, tempToken: 'tmp-1' }));
    const onReady = vi.fn();
    render(<LoginScreen onReady={onReady} />);
    fillCredentials();
    fireEvent.click(signInButton());
    await screen.findByText('Two-factor authentication');
    return onReady;
  }
  const codeInput = () => screen.getByPlaceholderText('123456 or backup code') as HTMLInputElement;
  const verifyButton = () => screen.getByRole('button', { name: /Verify|Verifying…/ }) as HTMLButtonElement;

  it('focuses the code, verifies the trimmed code with the temporary token and signs in', async () => {
    const onReady = await toSecondFactor();
    // The focus moves in an effect after the card shows.
    await waitFor(() => expect(document.activeElement).toBe(codeInput()));
    expect(verifyButton().disabled).toBe(true);
    fetchMock.mockResolvedValueOnce(json({ token: 'tok2', user: { email: 'ada@x.dev' } }));
    fireEvent.change(codeInput(), { target: { value: ' 123456 ' } });
    fireEvent.keyDown(codeInput(), { key: 'Enter' });
    await waitFor(() => expect(onReady).toHaveBeenCalledWith({ token: 'tok2', user: { email: 'ada@x.dev' } }));
    expect(String(fetchMock.mock.calls[1][0])).toMatch(/\/api\/auth\/2fa\/login$/);
    expect(JSON.parse(String(fetchMock.mock.calls[1][1]?.body))).toEqual({
      tempToken: 'tmp-1',
      code: '123456',
      client: 'ide',
    });
  });

  it('a wrong code keeps the card and the code; Back clears code and error but keeps the credentials', async () => {
    await toSecondFactor();
    fetchMock.mockResolvedValueOnce(json({ error: 'Invalid code' }, 401));
    fireEvent.change(codeInput(), { target: { value: '000000' } });
    fireEvent.click(verifyButton());
    expect(await screen.findByText('Invalid code')).toBeTruthy();
    expect(codeInput().value).toBe('000000');
    fireEvent.click(screen.getByText('← Back'));
    expect(screen.queryByText('Invalid code')).toBeNull();
    expect((emailInput() as HTMLInputElement).value).toBe('ada@x.dev');
    expect((passwordInput() as HTMLInputElement).value).toBe('secret');
    expect(screen.queryByPlaceholderText('123456 or backup code')).toBeNull();
  });

  it('one Enter burst sends one attempt', async () => {
    await toSecondFactor();
    const answer = deferred<Response>();
    fetchMock.mockReturnValueOnce(answer.promise);
    fireEvent.change(codeInput(), { target: { value: '123456' } });
    fireEvent.keyDown(codeInput(), { key: 'Enter' });
    fireEvent.keyDown(codeInput(), { key: 'Enter' });
    fireEvent.click(verifyButton());
    expect(fetchMock).toHaveBeenCalledTimes(2); // the password request and one code attempt
    expect(verifyButton().textContent).toBe('Verifying…');
    await act(async () => answer.resolve(json({ error: 'Invalid code' }, 401)));
  });

  it('after the code signed in, a key pressed before the workbench shows sends nothing more', async () => {
    const onReady = await toSecondFactor();
    fetchMock.mockResolvedValueOnce(json({ token: 'tok2', user: { email: 'ada@x.dev' } }));
    fireEvent.change(codeInput(), { target: { value: '123456' } });
    fireEvent.keyDown(codeInput(), { key: 'Enter' });
    await waitFor(() => expect(onReady).toHaveBeenCalledTimes(1));
    fireEvent.keyDown(codeInput(), { key: 'Enter' });
    fireEvent.click(verifyButton());
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});

describe('LoginScreen in the desktop program', () => {
  beforeEach(() => {
    host.desktop = true;
  });

  it('opens the browser sign-in and shows the fallback text when the open is refused', async () => {
    host.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'plugin:shell|open') throw 'Command plugin:shell|open not allowed by ACL';
      return null;
    });
    host.listen.mockResolvedValue(() => {});
    render(<LoginScreen onReady={vi.fn()} />);
    expect(screen.getByText('OR')).toBeTruthy();
    fireEvent.click(screen.getByText('Continue with Google'));
    expect(await screen.findByText("Couldn't open Google sign-in")).toBeTruthy();
    const opened = host.invoke.mock.calls.find((c) => c[0] === 'plugin:shell|open');
    expect(opened?.[1].path).toContain('state=login_ide.');
    expect(sessionStorage.getItem(PKCE_VERIFIER_KEY)).toMatch(/^[0-9a-f]{64}$/);
  });

  it('finishes a sign-in from the deep link it was started with, and removes its listener when gone', async () => {
    const remove = vi.fn();
    host.invoke.mockImplementation(async (cmd: string) =>
      cmd === 'plugin:deep-link|get_current' ? ['vexalide://auth/callback?code=start-code'] : null,
    );
    host.listen.mockResolvedValue(remove);
    fetchMock.mockResolvedValue(json({ token: 'gtok', user: { email: 'g@x.dev' } }));
    const onReady = vi.fn();
    const view = render(<LoginScreen onReady={onReady} />);
    await waitFor(() => expect(onReady).toHaveBeenCalledWith({ token: 'gtok', user: { email: 'g@x.dev' } }));
    expect(host.invoke).toHaveBeenCalledWith('write_ide_session', { token: 'gtok', user: { email: 'g@x.dev' } });
    view.unmount();
    expect(remove).toHaveBeenCalledTimes(1);
  });

  it('shows a callback error under the form; shown again later, the same link is not handled twice', async () => {
    let push!: (urls: string[]) => void;
    host.invoke.mockResolvedValue(null);
    host.listen.mockImplementation(async (_e: string, h: (p: string[]) => void) => {
      push = h;
      return () => {};
    });
    const first = render(<LoginScreen onReady={vi.fn()} />);
    await waitFor(() => expect(push).toBeDefined());
    act(() => push(['vexalide://auth/callback?error=Google%20sign-in%20was%20cancelled.']));
    expect(await screen.findByText('Google sign-in was cancelled.')).toBeTruthy();
    first.unmount();

    host.invoke.mockImplementation(async (cmd: string) =>
      cmd === 'plugin:deep-link|get_current'
        ? ['vexalide://auth/callback?error=Google%20sign-in%20was%20cancelled.']
        : null,
    );
    render(<LoginScreen onReady={vi.fn()} />);
    await waitFor(() => expect(host.listen).toHaveBeenCalledTimes(2));
    expect(screen.queryByText('Google sign-in was cancelled.')).toBeNull();
  });
});
