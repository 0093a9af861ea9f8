import { afterEach, describe, expect, it, vi } from 'vitest';
import { carriesBytes, hasNativeHost, invoke, invokeBytes, invokeJson, listen, utf8Bytes, windowLabel } from './ipc';

type Handler = (payload: unknown) => void;

// A stand-in for the host's channel object: answers by command name.
function installChannel(answers: Record<string, unknown | ((args: unknown) => unknown)>) {
  const listeners = new Map<number, { event: string; handler: Handler }>();
  let next = 1;
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const ipc = {
    label: 'main',
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>, _options?: unknown) => {
      calls.push({ cmd, args });
      const a = answers[cmd];
      if (a === undefined) return { ok: false, error: `Command ${cmd} not allowed by ACL` };
      const value = typeof a === 'function' ? (a as (x: unknown) => unknown)(args) : a;
      return value as unknown;
    }),
    listen: vi.fn((event: string, handler: Handler) => {
      const id = next++;
      listeners.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn((_event: string, id: number) => {
      listeners.delete(id);
    }),
    emit(event: string, payload: unknown) {
      for (const l of listeners.values()) if (l.event === event) l.handler(payload);
    },
  };
  Object.defineProperty(window, '__VEXAL_IPC__', { value: ipc, configurable: true });
  return { ipc, calls, listeners };
}

afterEach(() => {
  delete (window as { __VEXAL_IPC__?: unknown }).__VEXAL_IPC__;
});

describe('outside the desktop host', () => {
  it('reports no host and rejects every call with a plain text', async () => {
    expect(hasNativeHost()).toBe(false);
    expect(windowLabel()).toBeNull();
    await expect(invoke('get_bridge_token')).rejects.toBe('native host not available');
    await expect(listen('deep-link://new-url', () => {})).rejects.toBe('native host not available');
  });
});

describe('invoke', () => {
  it('resolves with the value of an ok envelope and passes the arguments', async () => {
    const { calls } = installChannel({ get_bridge_token: { ok: true, value: 'ab'.repeat(32) } });
    expect(hasNativeHost()).toBe(true);
    expect(windowLabel()).toBe('main');
    await expect(invoke<string>('get_bridge_token')).resolves.toBe('ab'.repeat(32));
    expect(calls[0]).toEqual({ cmd: 'get_bridge_token', args: {} });
  });

  it.each([
    ['a refused command', 'plugin:window|set_size', 'Command plugin:window|set_size not allowed by ACL'],
    [
      'an argument error',
      'set_chat_title',
      'invalid args `sessionId` for command `set_chat_title`: command set_chat_title missing required key sessionId',
    ],
  ])('rejects with the plain error text for %s', async (_what, cmd, text) => {
    installChannel({ set_chat_title: { ok: false, error: text } });
    const err = await invoke(cmd, {}).catch((e: unknown) => e);
    expect(err).toBe(text);
    expect(typeof err).toBe('string');
  });

  it('answers null values and keeps out-of-order answers apart', async () => {
    let release: (v: unknown) => void = () => {};
    const slow = new Promise((r) => (release = r));
    installChannel({
      read_workspace_file: () => slow,
      get_default_workspace: { ok: true, value: null },
    });
    const first = invoke('read_workspace_file', { path: '/a' });
    await expect(invoke('get_default_workspace')).resolves.toBeNull();
    release({ ok: true, value: { content: 'x', path: '/a' } });
    await expect(first).resolves.toEqual({ content: 'x', path: '/a' });
  });

  it('turns a failure of the transport into its text', async () => {
    const { ipc } = installChannel({});
    ipc.invoke.mockRejectedValueOnce(new Error('the call was not answered'));
    await expect(invoke('close_window')).rejects.toBe('the call was not answered');
  });
});

describe('bytes', () => {
  const text = '[{"content":"caf\u00e9 \u2014 \ud83d\ude00"}]';
  const bytesOf = (s: string) => new TextEncoder().encode(s).buffer;

  it('sends a payload with its headers where the channel carries bytes', async () => {
    const { ipc } = installChannel({});
    expect(carriesBytes()).toBe(false);
    await expect(invokeBytes('write_chat_history', utf8Bytes(text), { sessionId: 's' })).rejects.toBe(
      'this page cannot send bytes to the native host',
    );
    const sent: unknown[] = [];
    Object.assign(ipc, {
      invokeBytes: vi.fn(async (cmd: string, bytes: ArrayBuffer, headers: unknown) => {
        sent.push([cmd, new TextDecoder().decode(bytes), headers]);
        return { ok: false, error: 'disk full' };
      }),
    });
    expect(carriesBytes()).toBe(true);
    await expect(invokeBytes('write_chat_history', utf8Bytes(text), { sessionId: 's' })).rejects.toBe('disk full');
    expect(sent).toEqual([['write_chat_history', text, { sessionId: 's' }]]);
  });

  it('gives utf8Bytes a buffer of exactly the text', () => {
    expect(new Uint8Array(utf8Bytes('\u00e9'))).toEqual(new Uint8Array([0xc3, 0xa9]));
    expect(utf8Bytes('').byteLength).toBe(0);
  });

  it.each<[string, unknown, string]>([
    ['bytes (the app page)', bytesOf(text), text],
    ['a value (a page served from elsewhere)', [{ content: 'x' }], '[{"content":"x"}]'],
    ['null', null, 'null'],
  ])('reads an answer given as %s as JSON text', async (_what, value, expected) => {
    const { ipc } = installChannel({ read_chat_history: { ok: true, value } });
    await expect(invokeJson('read_chat_history', { sessionId: 's' })).resolves.toBe(expected);
    expect(ipc.invoke).toHaveBeenCalledWith('read_chat_history', { sessionId: 's' }, { answer: 'bytes' });
  });
});

describe('listen', () => {
  it('delivers events until the returned function is called', async () => {
    const { ipc, calls } = installChannel({
      'plugin:event|listen': { ok: true, value: 1 },
      'plugin:event|unlisten': { ok: true, value: null },
    });
    const seen: unknown[] = [];
    const stop = await listen<string[]>('deep-link://new-url', (p) => seen.push(p));
    ipc.emit('deep-link://new-url', ['vexalide://auth/callback?code=1']);
    stop();
    stop();
    ipc.emit('deep-link://new-url', ['late']);
    expect(seen).toEqual([['vexalide://auth/callback?code=1']]);
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:event|listen', 'plugin:event|unlisten']);
  });

  it('drops the local listener when the host refuses it', async () => {
    const { listeners } = installChannel({});
    await expect(listen('deep-link://new-url', () => {})).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
    expect(listeners.size).toBe(0);
  });
});
