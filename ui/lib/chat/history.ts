// The page's access to stored conversations: the native chat-history
// commands, with a mirror of each conversation in local storage that is read
// when the native side fails and is the only store outside the desktop host.
// Writes go to the mirror first, reads to the native store first. No function
// rejects; failures are console warnings.
//
// Every change of a session goes through one queue per session, so the
// operations reach the native side in call order and a read sees every
// earlier write. Saves carry the whole list, so a save still waiting in the
// queue is replaced by a newer one: at most one write per session is in
// flight and one waits, however fast the lists come.
//
// A native save that fails (a full disk) is not lost: the list (and the
// title and project) stay here, reads of the session get the list, the chat
// shows why (`saveFailure`), and they are written again every few seconds
// until a save succeeds.

import { ListTexts, messagesJson, sharedPrefix } from '@/lib/chat/list-text';
import { latestCreatedAt } from '@/lib/chat/messages';
import { toMessage } from '@/lib/errors';
import { carriesBytes, invoke, invokeBytes, invokeJson, isDesktopHost, utf8Bytes } from '@/lib/native';
import type { ChatMessage, ChatSessionSummary } from '@/lib/types';

export { messagesJson } from '@/lib/chat/list-text';

export const CHAT_MIRROR_PREFIX = 'vexal_ide_chat_history_';
const TAG = '[IDE Chat History]';

export const mirrorKey = (sessionId: string) => CHAT_MIRROR_PREFIX + sessionId;
export const mirrorTitleKey = (sessionId: string) => `${CHAT_MIRROR_PREFIX}title_${sessionId}`;
export const mirrorProjectKey = (sessionId: string) => `${CHAT_MIRROR_PREFIX}project_${sessionId}`;

// ---------------------------------------------------------------------------
// One queue per session.

type Op =
  | { kind: 'write'; messages: unknown[]; streaming: boolean; done: Array<() => void> }
  | { kind: 'clear'; done: Array<() => void> }
  | { kind: 'task'; run: () => Promise<void> };

type SessionQueue = { ops: Op[]; running: boolean };

const queues = new Map<string, SessionQueue>();

function queueOf(sessionId: string): SessionQueue {
  let q = queues.get(sessionId);
  if (!q) {
    q = { ops: [], running: false };
    queues.set(sessionId, q);
  }
  return q;
}

async function drain(sessionId: string, q: SessionQueue): Promise<void> {
  q.running = true;
  for (let op = q.ops.shift(); op; op = q.ops.shift()) {
    if (op.kind === 'write') await writeNow(sessionId, op.messages, op.streaming);
    else if (op.kind === 'clear') await clearNow(sessionId);
    else await op.run().catch(() => undefined);
    if (op.kind !== 'task') for (const resolve of op.done) resolve();
  }
  q.running = false;
  queues.delete(sessionId);
}

function enqueue(sessionId: string, op: Op): void {
  const q = queueOf(sessionId);
  q.ops.push(op);
  if (!q.running) void drain(sessionId, q);
}

function runInQueue<T>(sessionId: string, fallback: T, run: () => Promise<T>): Promise<T> {
  return new Promise<T>((resolve) => {
    enqueue(sessionId, {
      kind: 'task',
      run: () =>
        run().then(resolve, () => {
          resolve(fallback);
        }),
    });
  });
}

// ---------------------------------------------------------------------------
// Saves that failed: per session, the newest of what could not be stored (the
// messages, the title, the project) and why.

export const SAVE_RETRY_MS = 5000;

type ProjectRecord = { name: string; path?: string | null };
type Unsaved = { messages?: unknown[]; title?: string; project?: ProjectRecord; error: string };
type Part = 'messages' | 'title' | 'project';
const unsaved = new Map<string, Unsaved>();
const saveListeners = new Set<() => void>();
let retryTimer: ReturnType<typeof setTimeout> | null = null;

function saveStateChanged(): void {
  for (const listener of saveListeners) {
    try {
      listener();
    } catch {
      // a view's listener failing must not stop the saves
    }
  }
}

function scheduleRetry(): void {
  if (retryTimer !== null || unsaved.size === 0) return;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    for (const [sessionId, entry] of unsaved) {
      // A write already on its way carries a list as new; it reports for itself.
      if (entry.messages && !queues.has(sessionId)) void writeChatHistory(sessionId, entry.messages);
      if (entry.title !== undefined) void setChatTitle(sessionId, entry.title);
      if (entry.project) void setChatProject(sessionId, entry.project.name, entry.project.path);
    }
    scheduleRetry();
  }, SAVE_RETRY_MS);
}

/** Records how a native save of one part of a session went: `error` null when it was stored. */
function recordSave<K extends Part>(sessionId: string, part: K, value: Unsaved[K], error: string | null): void {
  const entry = unsaved.get(sessionId);
  if (error === null) {
    if (!entry || entry[part] === undefined) return;
    delete entry[part];
    if (entry.messages || entry.title !== undefined || entry.project) return;
    unsaved.delete(sessionId);
    if (unsaved.size === 0 && retryTimer !== null) {
      clearTimeout(retryTimer);
      retryTimer = null;
    }
  } else {
    const told = entry !== undefined && entry.error === error;
    unsaved.set(sessionId, { ...entry, [part]: value, error });
    scheduleRetry();
    if (told) return;
  }
  saveStateChanged();
}

function forgetUnsaved(sessionId: string): void {
  if (unsaved.delete(sessionId)) saveStateChanged();
}

/** Why the session's conversation could not be stored, while it is not; null once it is. */
export function saveFailure(sessionId: string): string | null {
  return unsaved.get(sessionId)?.error ?? null;
}

/** Calls `listener` whenever a session's save starts or stops failing; returns what unsubscribes. */
export function subscribeSaveFailures(listener: () => void): () => void {
  saveListeners.add(listener);
  return () => {
    saveListeners.delete(listener);
  };
}

// ---------------------------------------------------------------------------
// The mirror. Storage failures (a full quota, storage turned off) are ignored.

function mirrorSet(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // the native store still gets the value
  }
}

/** The mirror's list; null when there is none, or when its text is `sameLength` long. */
function readMirror(sessionId: string, sameLength = -1): unknown[] | null {
  let raw: string | null;
  try {
    raw = window.localStorage.getItem(mirrorKey(sessionId));
  } catch {
    return null;
  }
  if (!raw || raw.length === sameLength) return null;
  try {
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

// Each session's mirror text is built on its last one (list-text.ts). The
// storage holds about 5 MB for the whole page, its settings included, so a
// conversation's mirror is kept to MIRROR_MAX_CHARS: a longer one keeps the
// last list that fit, as a full storage would. A session's text as long as
// one the storage refused for being full is neither built nor offered again
// until a conversation is cleared, which makes room.
export const MIRROR_MAX_CHARS = 256 * 1024;
/** How many sessions' stored lists (below) and mirror texts the page keeps, the ones used last. */
export const KEPT_SESSIONS = 2;
const mirrorTexts = new ListTexts(KEPT_SESSIONS);
const mirrorRefusedAt = new Map<string, number>();

function writeMirror(sessionId: string, list: readonly unknown[]): void {
  let text: string | null;
  try {
    text = mirrorTexts.text(
      sessionId,
      list,
      Math.min(MIRROR_MAX_CHARS + 1, mirrorRefusedAt.get(sessionId) ?? Infinity),
    );
  } catch {
    return; // a record JSON cannot write
  }
  if (text === null) return;
  try {
    window.localStorage.setItem(mirrorKey(sessionId), text);
  } catch (err) {
    if (err instanceof DOMException && err.name === 'QuotaExceededError') mirrorRefusedAt.set(sessionId, text.length);
  }
}

// ---------------------------------------------------------------------------
// What a session's last native write stored, or its last read gave (the list,
// copied), for the last KEPT_SESSIONS sessions used. A later save sends only
// the messages after those it shares with it, and the host takes those from
// the file ("keep"); a list the host cannot build so goes whole, as does the
// list of a session no longer kept. The chat opens a kept session with its list
// (`keptChatHistory`): a switch back to the conversation before reads no file,
// and the page holds at most that many stored lists besides the one it shows.

const storedLists = new Map<string, readonly unknown[]>();

function keepList(sessionId: string, list: readonly unknown[]): void {
  storedLists.delete(sessionId);
  storedLists.set(sessionId, list);
  for (const id of storedLists.keys()) {
    if (storedLists.size <= KEPT_SESSIONS) break;
    storedLists.delete(id);
  }
}

// A list this long (in characters of its text) goes as bytes, where the
// channel carries them: a script message's text costs the host's window
// thread about 10 ms per MB, bytes nearly nothing but a fixed ~0.5 ms.
export const BYTES_FROM = 64 * 1024;

// A save made while an answer streams says so ("streaming"): the host then
// leaves the page's thread alone (no engine collection) until the chain's last save.
function send(sessionId: string, messages: readonly unknown[], streaming: boolean, keep?: number): Promise<unknown> {
  const args: { sessionId: string; keep?: number; streaming?: true } = { sessionId };
  if (keep !== undefined) args.keep = keep;
  if (streaming) args.streaming = true;
  if (carriesBytes()) {
    const text = messagesJson(messages);
    if (text.length >= BYTES_FROM) return invokeBytes('write_chat_history', utf8Bytes(text), args);
  }
  return invoke('write_chat_history', { ...args, messages });
}

async function sendList(sessionId: string, list: readonly unknown[], streaming: boolean): Promise<void> {
  const before = storedLists.get(sessionId);
  const keep = before ? sharedPrefix(before, list) : 0;
  if (keep > 0) {
    try {
      await send(sessionId, list.slice(keep), streaming, keep);
      return;
    } catch {
      // the file is not the one that list was stored in: the whole list
    }
  }
  await send(sessionId, list, streaming);
}

// ---------------------------------------------------------------------------
// The operations themselves.

async function writeNow(sessionId: string, messages: unknown[], streaming: boolean): Promise<void> {
  const list = messages.slice();
  if (!isDesktopHost()) {
    writeMirror(sessionId, list);
    return;
  }
  try {
    // The mirror is written while the host stores the list. A save made while
    // an answer streams leaves it to the chain's last save (each would build
    // the whole conversation's text again), unless the host fails it.
    const stored = sendList(sessionId, list, streaming);
    if (!streaming) writeMirror(sessionId, list);
    await stored;
    keepList(sessionId, list);
    recordSave(sessionId, 'messages', messages, null);
  } catch (err) {
    if (streaming) writeMirror(sessionId, list);
    storedLists.delete(sessionId);
    console.warn(`${TAG} write_chat_history failed:`, err);
    recordSave(sessionId, 'messages', messages, toMessage(err, 'the conversation could not be written'));
  }
}

async function clearNow(sessionId: string): Promise<void> {
  // What could not be saved is not wanted any more.
  forgetUnsaved(sessionId);
  storedLists.delete(sessionId);
  mirrorTexts.forget(sessionId);
  mirrorRefusedAt.clear();
  try {
    window.localStorage.removeItem(mirrorKey(sessionId));
    window.localStorage.removeItem(mirrorTitleKey(sessionId));
    window.localStorage.removeItem(mirrorProjectKey(sessionId));
  } catch {
    // the native files still go
  }
  if (!isDesktopHost()) return;
  try {
    await invoke('clear_chat_history', { sessionId });
  } catch (err) {
    console.warn(`${TAG} clear_chat_history failed:`, err);
  }
}

async function readNow(sessionId: string): Promise<ChatMessage[]> {
  // A list that could not be saved is newer than anything stored.
  const kept = unsaved.get(sessionId)?.messages;
  if (kept) return kept as ChatMessage[];
  if (isDesktopHost()) {
    try {
      // The stored list comes as its JSON text, as bytes.
      const text = await invokeJson('read_chat_history', { sessionId });
      const answer: unknown = JSON.parse(text);
      if (Array.isArray(answer)) {
        // After a failed native write the mirror holds the newer list; it
        // wins then, or the next save would drop the newest messages. A
        // mirror of the stored list has the stored text's length (only the
        // order of keys differs), so it is not read a second time.
        const mirror = readMirror(sessionId, text.length);
        if (mirror && latestCreatedAt(mirror) > latestCreatedAt(answer)) return mirror as ChatMessage[];
        // The file holds this list now: the next save builds on it.
        keepList(sessionId, answer.slice());
        return answer as ChatMessage[];
      }
    } catch (err) {
      console.warn(`${TAG} read_chat_history failed, trying localStorage next:`, err);
    }
  }
  return (readMirror(sessionId) ?? []) as ChatMessage[];
}

// ---------------------------------------------------------------------------
// The six functions of the page.

// The list the host answered last, with its stamp. The list is re-read every
// few seconds while an answer streams and seldom changes then: the host
// answers a list still the one stamped so with the stamp alone, and the page
// gives this same array again (no new objects, and no render of the views).
let lastList: { stamp: number; list: ChatSessionSummary[] } | null = null;

/** Newest first; empty outside the desktop host or on any failure. Unchanged: the same array as before. */
export async function listChatSessions(): Promise<ChatSessionSummary[]> {
  if (!isDesktopHost()) return [];
  try {
    const answer = await invoke<unknown>('list_chat_sessions', { since: lastList?.stamp ?? 0 });
    if (Array.isArray(answer)) return answer as ChatSessionSummary[];
    const { stamp, sessions } = (answer ?? {}) as { stamp?: unknown; sessions?: unknown };
    if (typeof stamp === 'number' && Array.isArray(sessions)) {
      lastList = { stamp, list: sessions as ChatSessionSummary[] };
      return lastList.list;
    }
    return lastList && stamp === lastList.stamp ? lastList.list : [];
  } catch (err) {
    console.warn(`${TAG} list_chat_sessions failed:`, err);
    return [];
  }
}

/** The stored list (native first, then the mirror); waits for the session's earlier changes. */
export function readChatHistory(sessionId: string): Promise<ChatMessage[]> {
  return runInQueue(sessionId, [] as ChatMessage[], () => readNow(sessionId));
}

/**
 * The session's stored list, at once, when the page wrote or read it last
 * (one of the last KEPT_SESSIONS sessions) and nothing of the session waits
 * or failed: what `readChatHistory` would give. Null otherwise: read it then.
 */
export function keptChatHistory(sessionId: string): ChatMessage[] | null {
  const list = storedLists.get(sessionId);
  if (!list || !isDesktopHost() || queues.has(sessionId) || unsaved.has(sessionId)) return null;
  keepList(sessionId, list);
  return list.slice() as ChatMessage[];
}

export type WriteOptions = {
  /** Made while an answer streams (a chain runs), not at its end. */
  streaming?: boolean;
};

/**
 * Stores the whole list. Resolves once a write holding this list, or a newer
 * one of the same session, is done.
 */
export function writeChatHistory(
  sessionId: string,
  messages: readonly ChatMessage[] | unknown[],
  options: WriteOptions = {},
): Promise<void> {
  const streaming = options.streaming === true;
  return new Promise<void>((resolve) => {
    const q = queueOf(sessionId);
    const last = q.ops[q.ops.length - 1];
    if (last && last.kind === 'write') {
      last.messages = messages as unknown[];
      last.streaming = streaming;
      last.done.push(resolve);
      return;
    }
    enqueue(sessionId, { kind: 'write', messages: messages as unknown[], streaming, done: [resolve] });
  });
}

/** Removes the mirror keys and the native files; a save still waiting is dropped with them. */
export function clearChatHistory(sessionId: string): Promise<void> {
  return new Promise<void>((resolve) => {
    const q = queueOf(sessionId);
    const done: Array<() => void> = [resolve];
    // A save not yet started would bring the history back after the clear.
    q.ops = q.ops.filter((op) => {
      if (op.kind !== 'write') return true;
      done.push(...op.done);
      return false;
    });
    enqueue(sessionId, { kind: 'clear', done });
  });
}

export function setChatTitle(sessionId: string, title: string): Promise<void> {
  return runInQueue(sessionId, undefined, async () => {
    mirrorSet(mirrorTitleKey(sessionId), title);
    if (!isDesktopHost()) return;
    try {
      await invoke('set_chat_title', { sessionId, title });
      recordSave(sessionId, 'title', title, null);
    } catch (err) {
      console.warn(`${TAG} set_chat_title failed:`, err);
      recordSave(sessionId, 'title', title, toMessage(err, 'the title could not be written'));
    }
  });
}

/** Callers pass a non-empty name and leave an empty path out. */
export function setChatProject(sessionId: string, projectName: string, projectPath?: string | null): Promise<void> {
  return runInQueue(sessionId, undefined, async () => {
    mirrorSet(mirrorProjectKey(sessionId), projectName);
    if (!isDesktopHost()) return;
    const args: Record<string, unknown> = { sessionId, projectName };
    if (projectPath) args.projectPath = projectPath;
    try {
      await invoke('set_chat_project', args);
      recordSave(sessionId, 'project', { name: projectName, path: projectPath }, null);
    } catch (err) {
      console.warn(`${TAG} set_chat_project failed:`, err);
      recordSave(
        sessionId,
        'project',
        { name: projectName, path: projectPath },
        toMessage(err, 'the project could not be written'),
      );
    }
  });
}
