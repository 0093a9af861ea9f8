import { beforeEach, describe, expect, it, vi } from 'vitest';

const host = vi.hoisted(() => ({ desktop: false, invoke: vi.fn() }));
vi.mock('@/lib/native/desktop', () => ({ isDesktopHost: () => host.desktop }));
vi.mock('@/lib/native/ipc', () => ({ invoke: host.invoke }));

import { clearIdeSession, loadIdeSession, saveIdeSession, SESSION_MIRROR_KEY } from './ide-session';

const session = { token: 'tok-1', user: { email: 'a@b.c', plan: 'pro' } };

beforeEach(() => {
  host.desktop = false;
  host.invoke.mockReset();
});

describe('loadIdeSession', () => {
  it.each([
    ['no mirror', null, null],
    ['empty mirror', '', null],
    ['text that is not JSON', '{oops', null],
    ['a mirror without a user', '{"token":"x"}', null],
    ['a mirror with a null user', '{"token":"x","user":null}', null],
    ['a mirror with an empty token', '{"token":"","user":{"email":"a"}}', null],
    ['a mirror with a numeric token', '{"token":7,"user":{"email":"a"}}', null],
    ['a JSON string', '"tok"', null],
    ['a usable mirror', JSON.stringify(session), session],
  ])('outside the host reads only the mirror: %s', async (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(SESSION_MIRROR_KEY, stored);
    expect(await loadIdeSession()).toEqual(expected);
    expect(host.invoke).not.toHaveBeenCalled();
  });

  it('inside the host prefers the native session and keeps only token and user', async () => {
    localStorage.setItem(SESSION_MIRROR_KEY, JSON.stringify({ token: 'mirror', user: { email: 'm' } }));
    host.desktop = true;
    host.invoke.mockResolvedValue({ token: 'native', user: { email: 'n' }, extra: 1 });
    expect(await loadIdeSession()).toEqual({ token: 'native', user: { email: 'n' } });
    expect(host.invoke).toHaveBeenCalledWith('read_ide_session', undefined);
  });

  it.each([
    ['null', null],
    ['a session with a null user', { token: 'native', user: null }],
    ['a session with a false user', { token: 'native', user: false }],
    ['a blank token', { token: '', user: { email: 'n' } }],
  ])('inside the host falls through to the mirror on %s without a warning', async (_name, answer) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem(SESSION_MIRROR_KEY, JSON.stringify(session));
    host.desktop = true;
    host.invoke.mockResolvedValue(answer);
    expect(await loadIdeSession()).toEqual(session);
    expect(warn).not.toHaveBeenCalled();
  });

  it('logs a failed native read under its tag and then uses the mirror', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem(SESSION_MIRROR_KEY, JSON.stringify(session));
    host.desktop = true;
    host.invoke.mockRejectedValue('Command read_ide_session not allowed by ACL');
    expect(await loadIdeSession()).toEqual(session);
    expect(warn).toHaveBeenCalledTimes(1);
    const [text, err] = warn.mock.calls[0];
    expect(text).toMatch(/^\[IDE Session\] read_ide_session .*localStorage/);
    expect(err).toBe('Command read_ide_session not allowed by ACL');
  });

  it('never rejects when storage itself throws', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    await expect(loadIdeSession()).resolves.toBeNull();
  });
});

describe('saveIdeSession', () => {
  it('outside the host writes the whole session to the mirror only', async () => {
    await saveIdeSession(session);
    expect(JSON.parse(localStorage.getItem(SESSION_MIRROR_KEY)!)).toEqual(session);
    expect(host.invoke).not.toHaveBeenCalled();
  });

  it('inside the host keeps the token out of the mirror and writes it natively', async () => {
    host.desktop = true;
    host.invoke.mockResolvedValue(null);
    await saveIdeSession(session);
    const mirror = localStorage.getItem(SESSION_MIRROR_KEY)!;
    expect(mirror).not.toContain('tok-1');
    expect(JSON.parse(mirror)).toEqual({ user: session.user });
    expect(host.invoke).toHaveBeenCalledWith('write_ide_session', { token: 'tok-1', user: session.user });
  });

  it('a failed native write is only a warning; a full storage is ignored', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    host.desktop = true;
    host.invoke.mockRejectedValue('Missing token');
    await expect(saveIdeSession(session)).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/^\[IDE Session\] write_ide_session/), 'Missing token');
  });

  it('round-trips through the mirror outside the host', async () => {
    await saveIdeSession(session);
    expect(await loadIdeSession()).toEqual(session);
  });
});

describe('clearIdeSession', () => {
  it('removes the mirror and clears the native file', async () => {
    localStorage.setItem(SESSION_MIRROR_KEY, JSON.stringify(session));
    host.desktop = true;
    host.invoke.mockResolvedValue(null);
    await clearIdeSession();
    expect(localStorage.getItem(SESSION_MIRROR_KEY)).toBeNull();
    expect(host.invoke).toHaveBeenCalledWith('clear_ide_session', undefined);
  });

  it('reports a failed native removal as a warning and still resolves', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem(SESSION_MIRROR_KEY, JSON.stringify(session));
    host.desktop = true;
    host.invoke.mockRejectedValue('Permission denied (os error 13)');
    await expect(clearIdeSession()).resolves.toBeUndefined();
    expect(localStorage.getItem(SESSION_MIRROR_KEY)).toBeNull();
    expect(warn).toHaveBeenCalledWith(
      expect.stringMatching(/^\[IDE Session\] clear_ide_session/),
      'Permission denied (os error 13)',
    );
  });
});
