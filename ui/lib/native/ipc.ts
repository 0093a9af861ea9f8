// The page's side of the command channel to the desktop host. The host puts a
// channel object on the window before any page script runs; everything the
// page asks of the native side goes through it. Every answer arrives as an
// envelope, {ok:true,value} or {ok:false,error}, and a refused call rejects
// with the plain error text (a string, not an Error).
//
// Large values cross as bytes: a call may carry its payload as bytes
// (`invokeBytes`, where `carriesBytes()`) and ask for its answer's JSON text
// (`invokeJson`). Bytes cross the host's window thread as one block of memory;
// a text of the same size is converted there, character by character. A page
// served from elsewhere than the app (the development server) has neither:
// no `invokeBytes`, and `invokeJson` gets the value and writes its text.

import { toMessage } from '@/lib/errors';

type Envelope = { ok: true; value: unknown } | { ok: false; error: string };

type CallOptions = { answer?: 'bytes' };

interface NativeChannel {
  readonly label: string;
  invoke(cmd: string, args?: Record<string, unknown>, options?: CallOptions): Promise<Envelope>;
  invokeBytes?(
    cmd: string,
    bytes: ArrayBuffer,
    headers?: Record<string, unknown>,
    options?: CallOptions,
  ): Promise<Envelope>;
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

async function call(send: (ipc: NativeChannel) => Promise<Envelope>): Promise<unknown> {
  const ipc = channel();
  if (!ipc) throw NO_HOST;
  let answer: Envelope;
  try {
    answer = await send(ipc);
  } catch (err) {
    throw toMessage(err, String(err));
  }
  if (!answer || typeof answer !== 'object') throw 'malformed answer from the native host';
  if (answer.ok === true) return answer.value;
  throw typeof answer.error === 'string' ? answer.error : 'unknown error from the native host';
}

function jsonText(value: unknown): string {
  if (Object.prototype.toString.call(value) === '[object ArrayBuffer]')
    return new TextDecoder().decode(value as ArrayBuffer);
  return JSON.stringify(value) ?? 'null';
}

/** Whether calls can carry bytes (`invokeBytes`): inside the host, on the app's own page. */
export function carriesBytes(): boolean {
  return typeof channel()?.invokeBytes === 'function';
}

/** Calls a native command; resolves with its value, rejects with its error text. */
export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await call((ipc) => ipc.invoke(cmd, args ?? {}))) as T;
}

/** Calls a native command with a payload of bytes and its other arguments as headers. */
export async function invokeBytes<T>(cmd: string, bytes: ArrayBuffer, headers: Record<string, unknown>): Promise<T> {
  return (await call((ipc) => {
    if (!ipc.invokeBytes) throw 'this page cannot send bytes to the native host';
    return ipc.invokeBytes(cmd, bytes, headers);
  })) as T;
}

/** Calls a native command; resolves with its value's JSON text, as the host wrote it. */
export async function invokeJson(cmd: string, args?: Record<string, unknown>): Promise<string> {
  return jsonText(await call((ipc) => ipc.invoke(cmd, args ?? {}, { answer: 'bytes' })));
}

/** The UTF-8 bytes of a text, in a buffer of their own (what `invokeBytes` sends). */
export function utf8Bytes(text: string): ArrayBuffer {
  const bytes = new TextEncoder().encode(text);
  return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength
    ? (bytes.buffer as ArrayBuffer)
    : (bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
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
