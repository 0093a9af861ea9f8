// The write, read and list families: the host's workspace command first, then
// the page's file facility (write and read only). When neither serves the call
// the runner says what the bridge should receive; the caller's arguments are
// never changed.

import { invoke, isDesktopHost } from '@/lib/native';
import { readTextFile, writeTextFile } from '@/lib/workspace-files';
import { type FamilyRunner, TO_BRIDGE } from './families';
import { firstGiven, resolveWorkspacePath } from './paths';

const PATH_ALIASES = ['path', 'file', 'filename', 'filepath', 'target_file', 'TargetFile'] as const;
const CONTENT_ALIASES = ['content', 'data', 'text', 'code', 'CodeContent'] as const;
const DIRECTORY_ALIASES = ['path', 'dir', 'directory'] as const;

function filePath(args: Readonly<Record<string, unknown>>, root: string): string | null {
  const given = firstGiven(args, PATH_ALIASES);
  return typeof given === 'string' ? resolveWorkspacePath(given, root) : null;
}

/** The value of `attempt`, or undefined when it failed (the next attempt follows). */
async function tryAttempt<T>(attempt: () => Promise<T>): Promise<{ value: T } | undefined> {
  try {
    return { value: await attempt() };
  } catch {
    return undefined;
  }
}

export const runWriteFamily: FamilyRunner = async (args, root) => {
  const path = filePath(args, root);
  if (path === null) return TO_BRIDGE;
  const contentKey = CONTENT_ALIASES.find((k) => args[k] !== undefined && args[k] !== null);
  // An edit without new text (a patch) is the bridge's to apply, at the resolved path.
  if (contentKey === undefined) return { kind: 'bridge', args: { ...args, path } };
  const content = args[contentKey];
  if (isDesktopHost()) {
    const native = await tryAttempt(() => invoke('write_workspace_file', { path, content }));
    if (native) return { kind: 'served', value: native.value };
    // The facility writes text only; other content is the bridge's to refuse.
    if (typeof content === 'string') {
      const helper = await tryAttempt(() => writeTextFile(path, content));
      if (helper) return { kind: 'served', value: { success: true, path, bytes: utf8Length(content) } };
    }
  }
  return { kind: 'bridge', args: { ...args, path, content } };
};

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

export const runReadFamily: FamilyRunner = async (args, root) => {
  const path = filePath(args, root);
  if (path === null) return TO_BRIDGE;
  if (isDesktopHost()) {
    const native = await tryAttempt(() => invoke('read_workspace_file', { path }));
    if (native) return { kind: 'served', value: native.value };
    const helper = await tryAttempt(() => readTextFile(path));
    if (helper) return { kind: 'served', value: { path, content: helper.value } };
  }
  return { kind: 'bridge', args: { ...args, path } };
};

export const runListFamily: FamilyRunner = async (args, root) => {
  const given = firstGiven(args, DIRECTORY_ALIASES);
  // A folder that is not text is the bridge's to refuse, like a path that is not text.
  if (given !== undefined && typeof given !== 'string') return TO_BRIDGE;
  if (!isDesktopHost()) return TO_BRIDGE;
  const dir = given === undefined ? root : resolveWorkspacePath(given, root);
  const native = await tryAttempt(() => invoke('list_workspace_dir', { path: dir }));
  return native ? { kind: 'served', value: native.value } : TO_BRIDGE;
};
