import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BYTES_FROM,
  clearChatHistory,
  KEPT_SESSIONS,
  keptChatHistory,
  listChatSessions,
  MIRROR_MAX_CHARS,
  messagesJson,
  mirrorKey,
  mirrorProjectKey,
  mirrorTitleKey,
  readChatHistory,
  SAVE_RETRY_MS,
  saveFailure,
  setChatProject,
  setChatTitle,
  subscribeSaveFailures,
  writeChatHistory,
} from './history';

type Answer = { ok: true; value: unknown } | { ok: false; error: string };
type Handler = (args: Record<string, unknown>) => Answer | Promise<Answer>;

// A stand-in for the host's channel: answers by command name and records the
// calls as their arguments. As the host's channel carries them, a large save
// comes as the bytes of its JSON text and a read's answer goes back as bytes;
// a save with "keep" holds the messages after the first that many of what the
// host holds for the session (what it last stored or read), and is refused
// when it holds fewer.
const host = { kept: [] as number[], held: new Map<string, unknown[]>(), bytes: 0 };

function installHost(handlers: Record<string, Handler> = {}) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const kept: number[] = []; // the keep of each save that had one
  const held = new Map<string, unknown[]>();
  Object.assign(host, { kept, held, bytes: 0 });
  const answer = async (cmd: string, args: Record<string, unknown>, options?: { answer?: string }) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    const a = h ? await h(args) : { ok: true as const, value: null };
    const id = String(args.sessionId);
    if (a.ok && cmd === 'write_chat_history') held.set(id, args.messages as unknown[]);
    if (a.ok && cmd === 'read_chat_history' && Array.isArray(a.value)) held.set(id, a.value);
    if (cmd === 'clear_chat_history') held.delete(id);
    if (!a.ok || options?.answer !== 'bytes') return a;
    return { ok: true as const, value: new TextEncoder().encode(JSON.stringify(a.value)).buffer };
  };
  const save = (args: Record<string, unknown>) => {
    const { keep, ...rest } = args;
    if (keep === undefined) return answer('write_chat_history', rest);
    const before = held.get(String(args.sessionId));
    if (typeof keep !== 'number' || !before || keep > before.length)
      return Promise.resolve({
        ok: false as const,
        error: 'the stored conversation is not the one this save builds on',
      });
    kept.push(keep);
    return answer('write_chat_history', { ...rest, messages: [...before.slice(0, keep), ...(args.messages as [])] });
  };
  const ipc = {
    label: 'main',
    invoke: (cmd: string, args: Record<string, unknown> = {}, options?: { answer?: string }) =>
      cmd === 'write_chat_history' ? save(args) : answer(cmd, args, options),
    invokeBytes: (cmd: string, bytes: ArrayBuffer, headers: Record<string, unknown> = {}) => {
      expect(cmd).toBe('write_chat_history');
      host.bytes += 1;
      return save({ ...headers, messages: JSON.parse(new TextDecoder().decode(bytes)) });
    },
    listen: () => 0,
    unlisten: () => undefined,
  };
  Object.defineProperty(window, '__VEXAL_IPC__', { value: ipc, configurable: true });
  return calls;
}

// A native side that answers only when the test lets it.
function gatedHost() {
  const gates: Array<() => void> = [];
  const calls = installHost({
    write_chat_history: () => new Promise<Answer>((r) => gates.push(() => r({ ok: true, value: null }))),
  });
  // Opens every gate, including those of writes that start meanwhile.
  const release = async () => {
    for (let idle = 0; idle < 5; ) {
      await flush();
      const gate = gates.shift();
      if (gate) {
        gate();
        idle = 0;
      } else idle += 1;
    }
  };
  return { calls, gates, release };
}

const flush = () => new Promise<void>((r) => setTimeout(r, 0));
const msg = (content: string, createdAt = 1) => ({ role: 'user' as const, content, createdAt });

afterEach(() => {
  delete (window as { __VEXAL_IPC__?: unknown }).__VEXAL_IPC__;
});

describe('outside the desktop host', () => {
  it('lists nothing, even with a mirror', async () => {
    window.localStorage.setItem(mirrorKey('a'), JSON.stringify([msg('x')]));
    await expect(listChatSessions()).resolves.toEqual([]);
  });

  it('writes, reads and clears the mirror only', async () => {
    await writeChatHistory('s', [msg('hello')]);
    await setChatTitle('s', '  Title  ');
    await setChatProject('s', 'app', '/home/u/app');
    expect(window.localStorage.getItem(mirrorTitleKey('s'))).toBe('  Title  ');
    expect(window.localStorage.getItem(mirrorProjectKey('s'))).toBe('app');
    await expect(readChatHistory('s')).resolves.toEqual([msg('hello')]);
    await clearChatHistory('s');
    expect(
      [mirrorKey('s'), mirrorTitleKey('s'), mirrorProjectKey('s')].map((k) => window.localStorage.getItem(k)),
    ).toEqual([null, null, null]);
    await expect(readChatHistory('s')).resolves.toEqual([]);
  });
});

describe('inside the desktop host', () => {
  it('sends the commands with their arguments, leaving an absent path out', async () => {
    const calls = installHost();
    await writeChatHistory('s', [msg('a')]);
    await setChatTitle('s', 'T');
    await setChatProject('s', 'app');
    await setChatProject('s', 'app', '/p');
    await clearChatHistory('s');
    expect(calls).toEqual([
      { cmd: 'write_chat_history', args: { sessionId: 's', messages: [msg('a')] } },
      { cmd: 'set_chat_title', args: { sessionId: 's', title: 'T' } },
      { cmd: 'set_chat_project', args: { sessionId: 's', projectName: 'app' } },
      { cmd: 'set_chat_project', args: { sessionId: 's', projectName: 'app', projectPath: '/p' } },
      { cmd: 'clear_chat_history', args: { sessionId: 's' } },
    ]);
  });

  it('lists what the native side answers, and nothing for a failure or a non-list', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const summary = { id: 'a', title: 't', projectName: null, projectPath: null, updatedAtMs: 1 };
    installHost({ list_chat_sessions: () => ({ ok: true, value: [summary] }) });
    await expect(listChatSessions()).resolves.toEqual([summary]);
    installHost({ list_chat_sessions: () => ({ ok: true, value: { not: 'a list' } }) });
    await expect(listChatSessions()).resolves.toEqual([]);
    installHost({ list_chat_sessions: () => ({ ok: false, error: 'No such file (os error 2)' }) });
    await expect(listChatSessions()).resolves.toEqual([]);
    expect(warn).toHaveBeenCalledWith('[IDE Chat History] list_chat_sessions failed:', 'No such file (os error 2)');
  });

  it('gives the same array again while the host says the list is the one it stamped', async () => {
    const one = { id: 'a', title: 't', projectName: null, projectPath: null, updatedAtMs: 1 };
    const two = { ...one, id: 'b', updatedAtMs: 2 };
    // The host's side: a new stamp whenever what it lists changes.
    let stamp = 40;
    let sessions = [one];
    const calls = installHost({
      list_chat_sessions: (args) => ({
        ok: true,
        value: args.since === stamp ? { stamp } : { stamp, sessions: structuredClone(sessions) },
      }),
    });
    const first = await listChatSessions();
    expect(first).toEqual([one]);
    expect(await listChatSessions()).toBe(first);
    expect(await listChatSessions()).toBe(first);
    sessions = [two, one];
    stamp += 1;
    const second = await listChatSessions();
    expect(second).toEqual([two, one]);
    expect(await listChatSessions()).toBe(second);
    expect(calls.map((c) => c.args.since)).toEqual([expect.any(Number), 40, 40, 40, 41]);
    // A stamp the page never had (another run of the host) gives no list of its own.
    installHost({ list_chat_sessions: () => ({ ok: true, value: { stamp: 7 } }) });
    expect(await listChatSessions()).toEqual([]);
  });

  it('resolves a failed write, with a warning and the mirror updated', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    installHost({ write_chat_history: () => ({ ok: false, error: 'disk full' }) });
    await expect(writeChatHistory('s', [msg('a')])).resolves.toBeUndefined();
    expect(JSON.parse(window.localStorage.getItem(mirrorKey('s')) ?? 'null')).toEqual([msg('a')]);
    expect(warn).toHaveBeenCalledWith('[IDE Chat History] write_chat_history failed:', 'disk full');
  });

  it('still writes natively when the mirror is full', async () => {
    const calls = installHost();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    await writeChatHistory('s', [msg('a')]);
    expect(calls.map((c) => c.cmd)).toEqual(['write_chat_history']);
  });

  it.each<[string, string | null, unknown[]]>([
    ['a mirror list', JSON.stringify([msg('m')]), [msg('m')]],
    ['a broken mirror', '{bad', []],
    ['no mirror', null, []],
  ])('reads %s when the native read fails', async (_name, mirror, expected) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    installHost({ read_chat_history: () => ({ ok: false, error: 'Permission denied (os error 13)' }) });
    if (mirror !== null) window.localStorage.setItem(mirrorKey('s'), mirror);
    await expect(readChatHistory('s')).resolves.toEqual(expected);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]?.[0])).toMatch(/read_chat_history failed, trying localStorage next/);
  });

  it.each<[string, unknown[], unknown[] | null, unknown[]]>([
    ['native over an older mirror', [msg('new', 5)], [msg('old', 4)], [msg('new', 5)]],
    ['native over an equal mirror', [msg('native', 5)], [msg('mirror', 5)], [msg('native', 5)]],
    [
      'a newer mirror after a failed native write',
      [msg('a', 1)],
      [msg('a', 1), msg('b', 9)],
      [msg('a', 1), msg('b', 9)],
    ],
    ['a mirror over an empty native list', [], [msg('a', 1)], [msg('a', 1)]],
    ['native when there is no mirror', [msg('a', 1)], null, [msg('a', 1)]],
  ])('reads %s', async (_name, native, mirror, expected) => {
    installHost({ read_chat_history: () => ({ ok: true, value: native }) });
    if (mirror) window.localStorage.setItem(mirrorKey('s'), JSON.stringify(mirror));
    await expect(readChatHistory('s')).resolves.toEqual(expected);
  });

  it('removes the three mirror keys even when the native clear fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    installHost({ clear_chat_history: () => ({ ok: false, error: 'busy' }) });
    for (const k of [mirrorKey('s'), mirrorTitleKey('s'), mirrorProjectKey('s')]) window.localStorage.setItem(k, 'x');
    await clearChatHistory('s');
    expect(window.localStorage.length).toBe(0);
  });
});

describe('what a save sends', () => {
  const a = msg('a', 1);
  const b = msg('b', 2);
  const c = msg('c', 3);
  const saved = (calls: ReturnType<typeof installHost>) =>
    calls.filter((x) => x.cmd === 'write_chat_history').map((x) => x.args.messages);

  it('is what follows the messages of the list last stored, which the host keeps', async () => {
    const calls = installHost();
    await writeChatHistory('k1', [a]);
    await writeChatHistory('k1', [a, b]);
    await writeChatHistory('k1', [a, b, c]);
    // The streamed answer changes: its new record replaces the last one.
    const c2 = { ...c, content: 'c, longer' };
    await writeChatHistory('k1', [a, b, c2]);
    expect(host.kept).toEqual([1, 2, 2]);
    expect(host.held.get('k1')).toEqual([a, b, c2]);
    expect(saved(calls)).toEqual([[a], [a, b], [a, b, c], [a, b, c2]]);
  });

  it('builds on a list read from the host', async () => {
    installHost({ read_chat_history: () => ({ ok: true, value: [a, b] }) });
    const read = await readChatHistory('k2');
    await writeChatHistory('k2', [...read, c]);
    expect(host.kept).toEqual([2]);
    expect(host.held.get('k2')).toEqual([a, b, c]);
  });

  it.each<[string, () => void]>([
    ['the host no longer holds what it stored (the file changed, a new run)', () => host.held.delete('k3')],
    ['the host holds fewer messages than the page kept', () => host.held.set('k3', [a])],
  ])('is the whole list when %s', async (_name, change) => {
    const calls = installHost();
    await writeChatHistory('k3', [a, b]);
    change();
    await writeChatHistory('k3', [a, b, c]);
    expect(host.held.get('k3')).toEqual([a, b, c]);
    expect(saved(calls).at(-1)).toEqual([a, b, c]);
    expect(saveFailure('k3')).toBeNull();
  });

  it('is the whole list after a save that failed, and after a clear', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let full = false;
    installHost({ write_chat_history: () => (full ? { ok: false, error: 'disk full' } : { ok: true, value: null }) });
    await writeChatHistory('k4', [a]);
    full = true;
    await writeChatHistory('k4', [a, b]);
    full = false;
    await writeChatHistory('k4', [a, b, c]);
    await clearChatHistory('k4');
    await writeChatHistory('k4', [a, b, c]);
    expect(host.kept).toEqual([1]); // only the failed save built on the first
    expect(host.held.get('k4')).toEqual([a, b, c]);
  });

  it('goes as bytes from BYTES_FROM characters on: a whole long list, not a short tail after it', async () => {
    const calls = installHost();
    const long = msg('x'.repeat(BYTES_FROM));
    await writeChatHistory('k6', [long]);
    await writeChatHistory('k6', [long, a]);
    await writeChatHistory('k6', [a]);
    expect(host.bytes).toBe(1);
    expect(host.kept).toEqual([1]);
    expect(saved(calls)).toEqual([[long], [long, a], [a]]);
  });

  it('says whether an answer streams (the host collects nothing then), as text or bytes; a waiting save takes the newest word', async () => {
    const { calls, release } = gatedHost();
    const long = msg('x'.repeat(BYTES_FROM));
    const saves = [
      writeChatHistory('k7', [a], { streaming: true }),
      writeChatHistory('k7', [a, b], { streaming: true }),
      writeChatHistory('k7', [a, b, c]),
      writeChatHistory('k8', [long], { streaming: true }),
    ];
    await release();
    await Promise.all(saves);
    const last = writeChatHistory('k8', [long, a]);
    await release();
    await last;
    const said = (id: string) =>
      calls.filter((x) => x.cmd === 'write_chat_history' && x.args.sessionId === id).map((x) => x.args.streaming);
    expect(said('k7')).toEqual([true, undefined]);
    expect(said('k8')).toEqual([true, undefined]);
    expect(host.bytes).toBe(1); // the long list; the short tail after it goes as text
  });

  it("leaves the mirror to the chain's last save while an answer streams, unless the host fails the save", async () => {
    let full = false;
    installHost({ write_chat_history: () => (full ? { ok: false, error: 'disk full' } : { ok: true, value: null }) });
    const mirror = () => JSON.parse(window.localStorage.getItem(mirrorKey('k9')) ?? 'null');
    await writeChatHistory('k9', [a]);
    await writeChatHistory('k9', [a, b], { streaming: true });
    expect(mirror()).toEqual([a]);
    await writeChatHistory('k9', [a, b, c]);
    expect(mirror()).toEqual([a, b, c]);
    full = true;
    const c2 = { ...c, content: 'c, longer' };
    await writeChatHistory('k9', [a, b, c2], { streaming: true });
    expect(mirror()).toEqual([a, b, c2]);
    // Stored at last: nothing is left to try again.
    full = false;
    await writeChatHistory('k9', [a, b, c2]);
    expect(saveFailure('k9')).toBeNull();
  });

  it('keeps a mirror longer than MIRROR_MAX_CHARS out of the storage: the mirror holds the last list that fit', async () => {
    installHost();
    const long = msg('x'.repeat(MIRROR_MAX_CHARS));
    await writeChatHistory('k7', [a]);
    await writeChatHistory('k7', [a, long]);
    expect(window.localStorage.getItem(mirrorKey('k7'))).toBe(JSON.stringify([a]));
    expect(host.held.get('k7')).toEqual([a, long]);
  });

  it('does not offer a mirror text as long as one the full storage refused, until a conversation is cleared', async () => {
    installHost();
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation((_key, value) => {
      if (value.length > 60) throw new DOMException('quota', 'QuotaExceededError');
    });
    const offered = () => setItem.mock.calls.filter(([key]) => key === mirrorKey('k5')).map(([, v]) => v.length);
    await writeChatHistory('k5', [a]);
    await writeChatHistory('k5', [a, b]); // refused
    await writeChatHistory('k5', [a, b, c]); // longer: not offered
    await writeChatHistory('k5', [c]); // shorter: offered
    await clearChatHistory('other');
    await writeChatHistory('k5', [a, b, c]);
    const one = JSON.stringify([a]).length;
    const two = JSON.stringify([a, b]).length;
    const three = JSON.stringify([a, b, c]).length;
    expect(offered()).toEqual([one, two, one, three]);
    expect(host.held.get('k5')).toEqual([a, b, c]);
  });
});

describe('a kept list (the conversation switched away from opens without a read)', () => {
  const a = msg('a', 1);
  const b = msg('b', 2);
  const reads = (calls: ReturnType<typeof installHost>) => calls.filter((x) => x.cmd === 'read_chat_history').length;

  it('is what the last read gave or the last save stored, for the last KEPT_SESSIONS sessions used', async () => {
    const calls = installHost({ read_chat_history: (args) => ({ ok: true, value: [msg(String(args.sessionId))] }) });
    expect(keptChatHistory('p1')).toBeNull();
    await readChatHistory('p1');
    await writeChatHistory('p2', [a, b]);
    expect(keptChatHistory('p1')).toEqual([msg('p1')]);
    expect(keptChatHistory('p2')).toEqual([a, b]);
    expect(reads(calls)).toBe(1);
    // A copy: the caller's changes do not reach what is kept.
    keptChatHistory('p2')?.push(msg('x'));
    expect(keptChatHistory('p2')).toEqual([a, b]);
    // p2 was used last: a third session puts p1 out.
    expect(KEPT_SESSIONS).toBe(2);
    await readChatHistory('p3');
    await flush();
    expect(keptChatHistory('p1')).toBeNull();
    expect(keptChatHistory('p2')).toEqual([a, b]);
    expect(keptChatHistory('p3')).toEqual([msg('p3')]);
  });

  it('is none while a save of the session waits or runs, after a save that failed, after a clear and outside the host', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { gates, release } = gatedHost();
    const pending = writeChatHistory('q1', [a, b]);
    await flush();
    expect(gates.length).toBe(1);
    expect(keptChatHistory('q1')).toBeNull();
    await release();
    await pending;
    await flush();
    expect(keptChatHistory('q1')).toEqual([a, b]);

    installHost({ write_chat_history: () => ({ ok: false, error: 'disk full' }) });
    await writeChatHistory('q1', [a, b, msg('c')]);
    await flush();
    expect(keptChatHistory('q1')).toBeNull();
    // Stored once the disk has room (which ends the retries).
    installHost();
    await writeChatHistory('q1', [a, b, msg('c')]);
    await flush();
    expect(keptChatHistory('q1')).toEqual([a, b, msg('c')]);
    await writeChatHistory('q2', [a]);
    await flush();
    expect(keptChatHistory('q2')).toEqual([a]);
    await clearChatHistory('q2');
    await flush();
    expect(keptChatHistory('q2')).toBeNull();

    await writeChatHistory('q3', [a]);
    await flush();
    expect(keptChatHistory('q3')).toEqual([a]);
    delete (window as { __VEXAL_IPC__?: unknown }).__VEXAL_IPC__;
    expect(keptChatHistory('q3')).toBeNull();
  });
});

describe('the save queue', () => {
  it('coalesces 100 quick saves into at most two native writes, ending with the last list', async () => {
    const { calls, release } = gatedHost();
    const settled: number[] = [];
    const saves = Array.from({ length: 100 }, (_, i) =>
      writeChatHistory('s', [msg(`v${i}`)]).then(() => {
        settled.push(i);
      }),
    );
    await flush();
    expect(calls.filter((c) => c.cmd === 'write_chat_history')).toHaveLength(1);
    await release();
    await Promise.all(saves);
    const writes = calls.filter((c) => c.cmd === 'write_chat_history').map((c) => c.args.messages);
    expect(writes).toEqual([[msg('v0')], [msg('v99')]]);
    // The first resolves with its own write; the others only once the last list is written.
    expect(settled[0]).toBe(0);
    expect(settled).toHaveLength(100);
    expect(JSON.parse(window.localStorage.getItem(mirrorKey('s')) ?? 'null')).toEqual([msg('v99')]);
  });

  it('resolves a save only after a write holding it (or a newer list) is done', async () => {
    const { gates, release } = gatedHost();
    let first = false;
    let second = false;
    void writeChatHistory('s', [msg('1')]).then(() => (first = true));
    void writeChatHistory('s', [msg('2')]).then(() => (second = true));
    await flush();
    gates.shift()?.();
    await flush();
    expect([first, second]).toEqual([true, false]);
    await release();
    expect(second).toBe(true);
  });

  it('keeps sessions apart: one slow session does not hold another', async () => {
    const gates: Array<() => void> = [];
    const calls = installHost({
      write_chat_history: (args) =>
        args.sessionId === 'slow'
          ? new Promise<Answer>((r) => gates.push(() => r({ ok: true, value: null })))
          : { ok: true, value: null },
    });
    void writeChatHistory('slow', [msg('a')]);
    await writeChatHistory('fast', [msg('b')]);
    expect(calls.map((c) => c.args.sessionId)).toEqual(['slow', 'fast']);
    gates.shift()?.();
  });

  it('drops a waiting save when the session is cleared, so the history does not come back', async () => {
    const { calls, release } = gatedHost();
    void writeChatHistory('s', [msg('1')]);
    const late = writeChatHistory('s', [msg('2')]);
    const cleared = clearChatHistory('s');
    await release();
    await Promise.all([late, cleared]);
    expect(calls.map((c) => c.cmd)).toEqual(['write_chat_history', 'clear_chat_history']);
    expect(window.localStorage.getItem(mirrorKey('s'))).toBeNull();
  });

  it('reads after the saves that came before it', async () => {
    let stored: unknown = [];
    const gates: Array<() => void> = [];
    installHost({
      write_chat_history: (args) =>
        new Promise<Answer>((r) =>
          gates.push(() => {
            stored = args.messages;
            r({ ok: true, value: null });
          }),
        ),
      read_chat_history: () => ({ ok: true, value: stored }),
    });
    void writeChatHistory('s', [msg('1')]);
    void writeChatHistory('s', [msg('2')]);
    const read = readChatHistory('s');
    for (let i = 0; i < 10; i++) {
      await flush();
      gates.shift()?.();
    }
    await expect(read).resolves.toEqual([msg('2')]);
  });
});

describe('a save that fails', () => {
  const FULL = 'No space left on device (os error 28)';
  // A native store whose disk is full until the test frees it; it keeps what is written.
  function fullDisk() {
    let full = true;
    const stored = new Map<string, unknown>();
    const store =
      (key: string, value: (args: Record<string, unknown>) => unknown): Handler =>
      (args) => {
        if (full) return { ok: false, error: FULL };
        stored.set(`${key} ${String(args.sessionId)}`, value(args));
        return { ok: true, value: null };
      };
    const calls = installHost({
      write_chat_history: store('messages', (args) => args.messages),
      set_chat_title: store('title', (args) => args.title),
      set_chat_project: store('project', (args) => [args.projectName, args.projectPath]),
      read_chat_history: (args) => ({ ok: true, value: stored.get(`messages ${String(args.sessionId)}`) ?? [] }),
    });
    const writes = () => calls.filter((c) => c.cmd === 'write_chat_history').length;
    return { stored, writes, free: () => (full = false) };
  }
  afterEach(() => vi.useRealTimers());

  it('is kept, said with its reason, tried again, and stored once the disk has room', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const disk = fullDisk();
    const seen: Array<string | null> = [];
    const unsubscribe = subscribeSaveFailures(() => seen.push(saveFailure('full')));
    const exchange = [msg('question', 1), { role: 'assistant', content: 'answer', createdAt: 2 }];
    await writeChatHistory('full', exchange);
    await setChatProject('full', 'app', '/work/app');
    await setChatTitle('full', 'A question');
    expect(saveFailure('full')).toBe(FULL);
    expect(seen).toEqual([FULL]);
    expect(saveFailure('other')).toBeNull();
    // Reading the session back (a switch away and back) gives the unsaved exchange.
    await expect(readChatHistory('full')).resolves.toEqual(exchange);

    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    expect(disk.writes()).toBe(2);
    expect(seen).toEqual([FULL]); // the same failure is not told again
    disk.free();
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    // The list, and the title and project that make it found in the sidebar.
    expect(disk.stored.get('messages full')).toEqual(exchange);
    expect(disk.stored.get('title full')).toBe('A question');
    expect(disk.stored.get('project full')).toEqual(['app', '/work/app']);
    expect(saveFailure('full')).toBeNull();
    expect(seen).toEqual([FULL, null]);
    // Nothing is tried again once it is stored.
    await vi.advanceTimersByTimeAsync(3 * SAVE_RETRY_MS);
    expect(disk.writes()).toBe(3);
    unsubscribe();
  });

  it('a newer list that fails replaces the kept one, and a later save of the session stores it', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const disk = fullDisk();
    await writeChatHistory('s2', [msg('a', 1)]);
    await writeChatHistory('s2', [msg('a', 1), msg('b', 2)]);
    await expect(readChatHistory('s2')).resolves.toEqual([msg('a', 1), msg('b', 2)]);
    disk.free();
    await writeChatHistory('s2', [msg('a', 1), msg('b', 2), msg('c', 3)]);
    expect(saveFailure('s2')).toBeNull();
    await expect(readChatHistory('s2')).resolves.toEqual([msg('a', 1), msg('b', 2), msg('c', 3)]);
  });

  it('is given up when the session is cleared', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    fullDisk();
    await writeChatHistory('s3', [msg('a')]);
    expect(saveFailure('s3')).toBe(FULL);
    await clearChatHistory('s3');
    expect(saveFailure('s3')).toBeNull();
    await expect(readChatHistory('s3')).resolves.toEqual([]);
  });
});

describe('messagesJson', () => {
  it.each<[string, unknown[]]>([
    ['an empty list', []],
    [
      'records with nested values',
      [msg('a'), { role: 'assistant', content: 'é"\\\n', toolCall: { args: [1, null] }, createdAt: 2 }],
    ],
    ['values JSON turns into null', [undefined, () => 1, null, 3, 'x']],
  ])('writes %s as JSON.stringify does', (_name, list) => {
    expect(messagesJson(list)).toBe(JSON.stringify(list));
  });

  it('serializes a record once, so the same record in a later list costs nothing new', () => {
    const record = msg('kept');
    const first = messagesJson([record]);
    const spy = vi.spyOn(JSON, 'stringify');
    expect(messagesJson([record, record])).toBe(`[${first.slice(1, -1)},${first.slice(1, -1)}]`);
    expect(spy).not.toHaveBeenCalled();
  });
});
