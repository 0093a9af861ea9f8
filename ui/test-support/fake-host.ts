// Test doubles for the two outside parties of the page's agent tools: the
// desktop host's command channel and the network (the bridge, skill hosts).
import { vi } from 'vitest';

export type HostCall = { cmd: string; args: Record<string, unknown> };
/** Answers a command: a value resolves the call; a thrown string is the host's refusal text. */
export type HostHandler = (args: Record<string, unknown>) => unknown;

/**
 * Puts a channel object on the window, as the host does. Commands without a
 * handler are refused like the access list refuses them.
 */
export function installFakeHost(handlers: Record<string, HostHandler>) {
  const calls: HostCall[] = [];
  const ipc = {
    label: 'main',
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) return { ok: false, error: `Command ${cmd} not allowed by ACL` };
      try {
        return { ok: true, value: await handler(args) };
      } catch (err) {
        return { ok: false, error: String(err) };
      }
    }),
    listen: vi.fn(() => 1),
    unlisten: vi.fn(),
  };
  Object.defineProperty(window, '__VEXAL_IPC__', { value: ipc, configurable: true });
  return { calls, commands: () => calls.map((c) => c.cmd) };
}

export function removeFakeHost(): void {
  delete (window as { __VEXAL_IPC__?: unknown }).__VEXAL_IPC__;
}

export type SeenRequest = {
  url: string;
  method: string;
  headers: Headers;
  body: string | undefined;
  signal: AbortSignal | undefined;
};

/** A JSON answer. */
export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

/**
 * Replaces `fetch`; each request is recorded and answered by `answer`, which
 * may throw (a network failure) or never settle until the signal aborts.
 */
export function installFakeFetch(answer: (req: SeenRequest) => Response | Promise<Response>) {
  const requests: SeenRequest[] = [];
  const fetchFn = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const req: SeenRequest = {
      url: String(input),
      method: init.method ?? 'GET',
      headers: new Headers(init.headers),
      body: typeof init.body === 'string' ? init.body : undefined,
      signal: init.signal ?? undefined,
    };
    requests.push(req);
    if (req.signal?.aborted) throw new DOMException('The operation was aborted.', 'AbortError');
    return answer(req);
  });
  vi.stubGlobal('fetch', fetchFn);
  return { requests, fetchFn };
}

/** A request that never reaches its server, as fetch reports it. */
export function networkDown(): never {
  throw new TypeError('Failed to fetch');
}

/** An answer that comes only when the request is aborted (then as a failure). */
export function never(req: SeenRequest): Promise<Response> {
  return new Promise((_, reject) => {
    req.signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')));
  });
}
