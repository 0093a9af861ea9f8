// The page's side of the command channel to the desktop host. The host puts a
// channel object on the window before any page script runs; everything the
// page asks of the native side goes through it. Every answer arrives as an
// envelope, {ok:true,value} or {ok:false,error}, and a refused call rejects
// with the plain error text (a string, not an Error).

import { toMessage } from '@/lib/errors';

type Envelope = { ok: true; value: unknown } | { ok: false; error: string };

interface NativeChannel {
  readonly label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<Envelope>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(event: string, id: number): void;
}

declare global {
  interface Window {
    __VEXAL_IPC__?: NativeChannel;
  }
}

const NO_HOST = 'native host not available';

function channel(): NativeChannel | null {
  if (typeof window === 'undefined') return null;
  const ipc = window.__VEXAL_IPC__;
  return ipc && typeof ipc.invoke === 'function' ? ipc : null;
}

/** Whether the page runs inside the desktop host (its channel object exists). */
export function hasNativeHost(): boolean {
  return channel() !== null;
}

/** The label of the window the page runs in ("main"), or null outside the host. */
export function windowLabel(): string | null {
  const ipc = channel();
  return ipc && typeof ipc.label === 'string' ? ipc.label : null;
}

/** Calls a native command; resolves with its value, rejects with its error text. */
export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = channel();
  if (!ipc) throw NO_HOST;
  let answer: Envelope;
  try {
    answer = await ipc.invoke(cmd, args ?? {});
  } catch (err) {
    throw toMessage(err, String(err));
  }
  if (!answer || typeof answer !== 'object') throw 'malformed answer from the native host';
  if (answer.ok === true) return answer.value as T;
  throw typeof answer.error === 'string' ? answer.error : 'unknown error from the native host';
}

/**
 * Listens for a native event ("deep-link://new-url"); resolves with the
 * function that stops listening. Rejects when the host refuses the listener.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const ipc = channel();
  if (!ipc) throw NO_HOST;
  const id = ipc.listen(event, (payload) => handler(payload as T));
  try {
    await invoke<unknown>('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
  } catch (err) {
    ipc.unlisten(event, id);
    throw err;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    ipc.unlisten(event, id);
    invoke<unknown>('plugin:event|unlisten', { event, eventId: id }).catch(() => undefined);
  };
}
