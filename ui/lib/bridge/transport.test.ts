import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeFetch, installFakeHost, json, never, networkDown, removeFakeHost } from '@/test-support/fake-host';

type Transport = typeof import('./transport');
let transport: Transport;
const TOKEN_A = 'a'.repeat(64);
const TOKEN_B = 'b'.repeat(64);

beforeEach(async () => {
  // The token cache is module state: every test starts with a fresh page.
  vi.resetModules();
  transport = await import('./transport');
});
afterEach(removeFakeHost);

describe('getBridgeToken', () => {
  it('outside the desktop host fails with the desktop-only text and asks nothing', async () => {
    const fetchFake = installFakeFetch(() => json(200, {}));
    await expect(transport.getBridgeToken()).rejects.toThrow(
      'MCP tools are only available in the Vexal IDE desktop app.',
    );
    await expect(transport.bridgeFetch('/tools')).rejects.toThrow('only available in the Vexal IDE desktop app');
    expect(fetchFake.requests).toHaveLength(0);
  });

  it('reads the token once, keeps it (even once the host is gone) and re-reads only when forced', async () => {
    const tokens = [TOKEN_A, TOKEN_B];
    const host = installFakeHost({ get_bridge_token: () => tokens.shift() });
    expect(await transport.getBridgeToken()).toBe(TOKEN_A);
    expect(await transport.getBridgeToken()).toBe(TOKEN_A);
    expect(host.commands()).toEqual(['get_bridge_token']);
    removeFakeHost();
    expect(await transport.getBridgeToken()).toBe(TOKEN_A);
    installFakeHost({ get_bridge_token: () => TOKEN_B });
    expect(await transport.getBridgeToken(true)).toBe(TOKEN_B);
    expect(await transport.getBridgeToken()).toBe(TOKEN_B);
  });

  it('passes a refusal of the native command on as its plain text', async () => {
    installFakeHost({});
    const err = await transport.getBridgeToken().catch((e: unknown) => e);
    expect(err).toBe('Command get_bridge_token not allowed by ACL');
  });
});

describe('bridgeFetch', () => {
  it('sends the token in both headers over any given ones and keeps the caller’s other headers', async () => {
    installFakeHost({ get_bridge_token: () => TOKEN_A });
    const net = installFakeFetch(() => json(200, { ok: true }));
    const res = await transport.bridgeFetch('/servers/x', {
      method: 'PATCH',
      headers: { Authorization: 'Bearer stale', 'X-Vexal-Bridge-Token': 'stale', 'Content-Type': 'application/json' },
      body: '{"enabled":false}',
    });
    expect(res.status).toBe(200);
    const [req] = net.requests;
    expect(req.url).toBe('http://127.0.0.1:3199/servers/x');
    expect(req.method).toBe('PATCH');
    expect(req.headers.get('authorization')).toBe(`Bearer ${TOKEN_A}`);
    expect(req.headers.get('x-vexal-bridge-token')).toBe(TOKEN_A);
    expect(req.headers.get('content-type')).toBe('application/json');
    expect(req.body).toBe('{"enabled":false}');
  });

  it.each([
    ['a refused then accepted token', [401, 200], 200],
    ['a token refused twice', [401, 401], 401],
  ])('on 401 reads the token once more and repeats the request once: %s', async (_what, statuses, final) => {
    const tokens = [TOKEN_A, TOKEN_B];
    const host = installFakeHost({ get_bridge_token: () => tokens.shift() });
    const answers = [...statuses];
    const net = installFakeFetch(() => json(answers.shift() ?? 500, { error: 'Unauthorized' }));
    const signal = new AbortController().signal;
    const res = await transport.bridgeFetch('/call', { method: 'POST', body: '{"tool":"x"}', signal });
    expect(res.status).toBe(final);
    expect(host.commands()).toEqual(['get_bridge_token', 'get_bridge_token']);
    expect(net.requests).toHaveLength(2);
    const [first, repeat] = net.requests;
    expect([repeat.method, repeat.body, repeat.signal]).toEqual([first.method, first.body, first.signal]);
    expect(repeat.headers.get('x-vexal-bridge-token')).toBe(TOKEN_B);
  });

  it('notes the tool-list revision each answer names, and tells the listeners of each change', async () => {
    installFakeHost({ get_bridge_token: () => TOKEN_A });
    const named = ['r1', 'r1', null, 'r2', 'r2', 'r3'];
    installFakeFetch(() => {
      const revision = named.shift();
      const headers: Record<string, string> = revision ? { 'x-vexal-tools-revision': revision } : {};
      return new Response('{}', { status: 200, headers });
    });
    const heard: string[] = [];
    const stop = transport.onToolListChanged(() => heard.push(transport.toolListRevision()));
    expect(transport.toolListRevision()).toBe('');
    for (let i = 0; i < 5; i++) await transport.bridgeFetch('/call');
    // The first revision is no change; an answer that names none changes nothing.
    expect(transport.toolListRevision()).toBe('r2');
    expect(heard).toEqual(['r2']);
    stop();
    await transport.bridgeFetch('/tools');
    expect(transport.toolListRevision()).toBe('r3');
    expect(heard).toEqual(['r2']);
  });

  it('passes a network failure on and repeats nothing', async () => {
    installFakeHost({ get_bridge_token: () => TOKEN_A });
    const net = installFakeFetch(networkDown);
    await expect(transport.bridgeFetch('/tools')).rejects.toThrow('Failed to fetch');
    expect(net.requests).toHaveLength(1);
  });

  // Whoever takes the port after the bridge is gone must first pass the host's check.
  it('asks the host again after nobody answered, not after an abort', async () => {
    const host = installFakeHost({ get_bridge_token: () => TOKEN_A });
    let down = true;
    installFakeFetch((req) => (down ? networkDown() : never(req)));
    await expect(transport.bridgeFetch('/tools')).rejects.toThrow('Failed to fetch');
    down = false;
    const controller = new AbortController();
    const pending = transport.bridgeFetch('/tools', { signal: controller.signal });
    controller.abort();
    await expect(pending).rejects.toThrow('aborted');
    await expect(transport.bridgeFetch('/tools', { signal: AbortSignal.abort() })).rejects.toThrow('aborted');
    expect(host.commands()).toEqual(['get_bridge_token', 'get_bridge_token']);
  });

  it('sends nothing when the host keeps the token back, and fails with its reason', async () => {
    const why = 'Another program holds 127.0.0.1:3199: it runs as the user nobody (65534), not as you.';
    installFakeHost({
      get_bridge_token: () => {
        throw why;
      },
    });
    const net = installFakeFetch(() => json(200, {}));
    expect(await transport.bridgeFetch('/tools').catch((e: unknown) => e)).toBe(why);
    expect(net.requests).toHaveLength(0);
  });
});

describe('bridgeUnavailableReason', () => {
  it.each<[string, (() => unknown) | null, string | null]>([
    ['the token is given', () => TOKEN_A, null],
    [
      'another program holds the port',
      () => {
        throw 'Another program holds 127.0.0.1:3199';
      },
      'Another program holds 127.0.0.1:3199',
    ],
    ['no desktop host', null, null],
  ])('%s', async (_what, answer, expected) => {
    if (answer) installFakeHost({ get_bridge_token: answer });
    expect(await transport.bridgeUnavailableReason()).toBe(expected);
  });

  it('reads afresh: a port held earlier is no reason once the host gives the token', async () => {
    let held = true;
    installFakeHost({
      get_bridge_token: () => {
        if (held) throw 'Another program holds 127.0.0.1:3199';
        return TOKEN_A;
      },
    });
    expect(await transport.bridgeUnavailableReason()).not.toBeNull();
    held = false;
    expect(await transport.bridgeUnavailableReason()).toBeNull();
    expect(await transport.getBridgeToken()).toBe(TOKEN_A);
  });
});
