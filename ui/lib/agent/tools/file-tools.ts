// The write, read and list families: the host's workspace commands first,
// then the page's file helpers (write and read only). When neither serves the
// call, the arguments are left as the bridge should receive them and the
// caller moves on.

import { invoke, isDesktopHost } from '@/lib/native';
import { readTextFile, writeTextFile } from '@/lib/workspace-files';
import { NOT_SERVED, type Served } from './families';
import { firstGiven, resolveWorkspacePath } from './paths';

const PATH_ALIASES = ['path', 'file', 'filename', 'filepath', 'target_file', 'TargetFile'] as const;
const CONTENT_ALIASES = ['content', 'data', 'text', 'code', 'CodeContent'] as const;
const DIRECTORY_ALIASES = ['path', 'dir', 'directory'] as const;

function filePath(args: Record<string, unknown>, root: string): string | null {
  const given = firstGiven(args, PATH_ALIASES);
  return typeof given === 'string' ? resolveWorkspacePath(given, root) : null;
}

export async function runWriteFamily(args: Record<string, unknown>, root: string): Promise<Served> {
  const path = filePath(args, root);
  if (path === null) return NOT_SERVED;
  const contentKey = CONTENT_ALIASES.find((k) => args[k] !== undefined && args[k] !== null);
  if (contentKey === undefined) {
    // An edit without new text (a patch) is the bridge's to apply, at the resolved path.
    args.path = path;
    return NOT_SERVED;
  }
  const content = args[contentKey];
  if (isDesktopHost()) {
    try {
      return await invoke('write_workspace_file', { path, content });
    } catch {
      // next attempt
    }
    // The file helper writes text only; other content is the bridge's to refuse.
    if (typeof content === 'string') {
      try {
        await writeTextFile(path, content);
        return { success: true, path, bytes: new TextEncoder().encode(content).length };
      } catch {
        // next attempt
      }
    }
  }
  args.path = path;
  args.content = content;
  return NOT_SERVED;
}

export async function runReadFamily(args: Record<string, unknown>, root: string): Promise<Served> {
  const path = filePath(args, root);
  if (path === null) return NOT_SERVED;
  if (isDesktopHost()) {
    try {
      return await invoke('read_workspace_file', { path });
    } catch {
      // next attempt
    }
    try {
      return { path, content: await readTextFile(path) };
    } catch {
      // next attempt
    }
  }
  args.path = path;
  return NOT_SERVED;
}

export async function runListFamily(args: Record<string, unknown>, root: string): Promise<Served> {
  const given = firstGiven(args, DIRECTORY_ALIASES);
  // A folder that is not text is the bridge's to refuse, like a path that is not text.
  if (given !== undefined && typeof given !== 'string') return NOT_SERVED;
  const dir = given === undefined ? root : resolveWorkspacePath(given, root);
  if (!isDesktopHost()) return NOT_SERVED;
  try {
    return await invoke('list_workspace_dir', { path: dir });
  } catch {
    return NOT_SERVED;
  }
}
