// How the page reaches the local MCP bridge (127.0.0.1, its port from
// config/ports.json, which the programs read too): every request
// carries the bridge token that the host made at start; the token is read
// through the native command and kept until the bridge cannot be reached.
// The host gives it only while the port is held by a program of the user's
// own (another user may listen there first); its refusal says why.

import ports from '../../../config/ports.json';
import { toMessage } from '@/lib/errors';
import { invoke, isDesktopHost } from '@/lib/native';

export const BRIDGE_BASE_URL = `http://127.0.0.1:${ports.bridge}`;
export const BRIDGE_DESKTOP_ONLY_MESSAGE = 'MCP tools are only available in the Vexal IDE desktop app.';

let cachedToken = '';

// Every bridge answer names the revision of its tool list; another revision than the last one
// means the list changed (a server became ready, or announced new tools) since then.
const TOOLS_REVISION_HEADER = 'x-vexal-tools-revision';
let toolsRevision = '';
const toolListListeners = new Set<() => void>();

/** The revision of the tool list that the bridge's last answer named; '' before any did. */
export function toolListRevision(): string {
  return toolsRevision;
}

/** Calls `listener` whenever a bridge answer names another tool-list revision than the one before. */
export function onToolListChanged(listener: () => void): () => void {
  toolListListeners.add(listener);
  return () => {
    toolListListeners.delete(listener);
  };
}

function noteToolsRevision(res: Response): void {
  const revision = res.headers.get(TOOLS_REVISION_HEADER);
  if (!revision || revision === toolsRevision) return;
  const changed = toolsRevision !== '';
  toolsRevision = revision;
  if (changed) for (const listener of [...toolListListeners]) listener();
}

/**
 * The bridge token. A cached token is returned first (before the desktop
 * check); `force` reads it again from the host. A failure of the native
 * command is passed on unchanged (its plain error text).
 */
export async function getBridgeToken(force = false): Promise<string> {
  if (!force && cachedToken) return cachedToken;
  if (!isDesktopHost()) throw new Error(BRIDGE_DESKTOP_ONLY_MESSAGE);
  const token = await invoke<string>('get_bridge_token');
  cachedToken = token;
  return token;
}

function headersWithToken(given: HeadersInit | undefined, token: string): Headers {
  const headers = new Headers(given);
  headers.set('Authorization', `Bearer ${token}`);
  headers.set('x-vexal-bridge-token', token);
  return headers;
}

/**
 * One bridge request. A 401 (the token was refused) gets exactly one forced
 * token read and one repeat of the same request, whose answer is returned
 * whatever it is. Network failures and aborts are the call's failure. The
 * tool-list revision each answer names is noted.
 */
export async function bridgeFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const send = async (token: string) => {
    let res: Response;
    try {
      res = await fetch(BRIDGE_BASE_URL + path, { ...init, headers: headersWithToken(init.headers, token) });
    } catch (error) {
      // Nobody answered: whoever listens there next must be asked about afresh by
      // the host before it sees the token. An abort says nothing about the bridge.
      if (!init.signal?.aborted) cachedToken = '';
      throw error;
    }
    noteToolsRevision(res);
    return res;
  };
  const first = await send(await getBridgeToken());
  if (first.status !== 401) return first;
  return send(await getBridgeToken(true));
}

/**
 * Why the bridge cannot be used, as the host says it (another program holds
 * its port, no token was made), or null when the host gives the token or the
 * page runs outside the desktop host. Reads the token afresh.
 */
export async function bridgeUnavailableReason(): Promise<string | null> {
  if (!isDesktopHost()) return null;
  try {
    await getBridgeToken(true);
    return null;
  } catch (error) {
    return toMessage(error, 'The bridge token could not be read.');
  }
}

/** Request options for a JSON body. */
export function jsonRequest(method: string, body: unknown, signal?: AbortSignal): RequestInit {
  return { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal };
}

/**
 * Runs `work` with a signal that fires `ms` after this call, and gives
 * `fallback()` when the time is up or `work` fails. The deadline also covers
 * steps that take no signal (the token read), so the result comes in time.
 */
export async function withDeadline<T>(
  ms: number,
  work: (signal: AbortSignal) => Promise<T>,
  fallback: () => T,
): Promise<T> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<T>((resolve) => {
    timer = setTimeout(() => {
      controller.abort();
      resolve(fallback());
    }, ms);
  });
  const attempt = work(controller.signal).catch(() => fallback());
  try {
    return await Promise.race([attempt, expired]);
  } finally {
    clearTimeout(timer);
  }
}

/** The `error` text of a JSON answer, or null when there is none. */
export async function errorTextOf(res: Response): Promise<string | null> {
  try {
    const body: unknown = await res.json();
    const error = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
    return typeof error === 'string' && error !== '' ? error : null;
  } catch {
    return null;
  }
}
