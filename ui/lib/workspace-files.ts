// Workspace file helpers of the page: folder picker, filtered folder listing,
// the project file walk, UTF-8 text reads and writes, and path helpers.
//
// The disk is reached through the host's dialog and file facilities and its
// workspace commands. The facility's path scope only admits what the user
// picked in this run, so a project reopened at start or the default workspace
// is refused there with "forbidden path: …"; the workspace commands, which the
// host grants without a scope (both refuse the program's private folders),
// reach them. Listings and the editor's reads ask the facility first (it gives
// a file's exact bytes) and retry a scope refusal once through the workspace
// command. A project walk asks the host for the listings the whole walk needs
// in one call ("list_workspace_tree"), and lists folder by folder only what
// that answer left out; such a walk remembers the refusal, so each folder costs
// one call. The editor's saves go to the workspace command alone: one call per
// save wherever the project came from. `readTextFile` and `writeTextFile` are
// the facility alone: the tool executor tries them after its own workspace
// command.

import { toMessage } from '@/lib/errors';
import { invoke, isDesktopHost } from '@/lib/native';

export type FolderEntry = { name: string; path: string; isDirectory: boolean };
export type ProjectFile = { name: string; path: string; relativePath: string };

/** Folder names that listings leave out (folders only, exact, case-sensitive). */
export const SKIPPED_FOLDERS: ReadonlySet<string> = new Set([
  'node_modules',
  '.git',
  '.next',
  'target',
  'dist',
  'out',
  '.turbo',
]);

/** Editor language by lower-cased file extension; anything else is "plaintext". */
export const LANGUAGE_BY_EXTENSION: Readonly<Record<string, string>> = {
  ts: 'typescript',
  tsx: 'typescript',
  js: 'javascript',
  jsx: 'javascript',
  mjs: 'javascript',
  json: 'json',
  css: 'css',
  scss: 'scss',
  html: 'html',
  md: 'markdown',
  sql: 'sql',
  sh: 'shell',
  py: 'python',
  rs: 'rust',
  go: 'go',
  rb: 'ruby',
  java: 'java',
  c: 'c',
  h: 'c',
  cpp: 'cpp',
  hpp: 'cpp',
  yml: 'yaml',
  yaml: 'yaml',
  toml: 'toml',
};

export const DESKTOP_ONLY_FOLDER_MESSAGE = 'Opening a folder requires the Vexal IDE desktop app.';
const FORBIDDEN_PATH_PREFIX = 'forbidden path: ';

// ---------------------------------------------------------------------------

function isForbiddenPath(err: unknown): boolean {
  return toMessage(err).startsWith(FORBIDDEN_PATH_PREFIX);
}

/** Runs the facility call; a scope refusal is retried through the workspace command. */
async function withScopeFallback<T>(primary: () => Promise<T>, fallback: () => Promise<T>): Promise<T> {
  try {
    return await primary();
  } catch (err) {
    if (!isForbiddenPath(err)) throw err;
    return fallback();
  }
}

// ---------------------------------------------------------------------------
// Path helpers.

function isHidden(name: string): boolean {
  return name.startsWith('.') && name !== '.env.example';
}

function joinPath(folder: string, name: string): string {
  if (folder.endsWith('/') || folder.endsWith('\\')) return folder + name;
  const sep = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  return folder + sep + name;
}

/** The last path component, or the whole path when that component is empty. */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  const last = parts[parts.length - 1];
  return last ? last : path;
}

/** Editor language of a path, from the text after the last "." of the whole path. */
export function languageForPath(path: string): string {
  const dot = path.lastIndexOf('.');
  const ext = (dot >= 0 ? path.slice(dot + 1) : path).toLowerCase();
  return Object.hasOwn(LANGUAGE_BY_EXTENSION, ext) ? LANGUAGE_BY_EXTENSION[ext] : 'plaintext';
}

// ---------------------------------------------------------------------------
// Folder picker and listings.

/** The native folder picker: the chosen folder's path, or null when cancelled. */
export async function pickFolder(): Promise<string | null> {
  if (!isDesktopHost()) throw new Error(DESKTOP_ONLY_FOLDER_MESSAGE);
  // Recursive, so files below the picked folder's top level can be opened too.
  const picked = await invoke<unknown>('plugin:dialog|open', {
    options: { directory: true, multiple: false, recursive: true },
  });
  return typeof picked === 'string' ? picked : null;
}

type RawEntry = { name: string; isDirectory: boolean };

async function listWorkspaceDir(path: string): Promise<RawEntry[]> {
  const listing = await invoke<{ entries?: unknown } | null>('list_workspace_dir', { path });
  return toRawEntries(listing?.entries);
}

/** `refused.value` turns true once the facility refuses; later calls then go to the workspace command at once. */
async function readDir(path: string, refused: { value: boolean } = { value: false }): Promise<RawEntry[]> {
  if (refused.value) return listWorkspaceDir(path);
  return withScopeFallback(
    async () => {
      const entries = await invoke<unknown>('plugin:fs|read_dir', { path });
      return toRawEntries(entries);
    },
    () => {
      refused.value = true;
      return listWorkspaceDir(path);
    },
  );
}

function toRawEntries(entries: unknown): RawEntry[] {
  if (!Array.isArray(entries)) return [];
  return entries.map((e) => {
    const rec = (e ?? {}) as { name?: unknown; isDirectory?: unknown };
    return { name: typeof rec.name === 'string' ? rec.name : '', isDirectory: !!rec.isDirectory };
  });
}

/** One level of a folder: hidden entries and skipped folders left out, folders first, then by name. */
export async function listFolder(path: string): Promise<FolderEntry[]> {
  return listFolderWith(path, { value: false });
}

async function listFolderWith(path: string, refused: { value: boolean }): Promise<FolderEntry[]> {
  return folderEntries(path, await readDir(path, refused));
}

// The page's locale order, as `localeCompare` without arguments gives it; one
// collator serves every comparison of a walk.
let localeOrder: Intl.Collator | null = null;

function folderEntries(path: string, raw: RawEntry[]): FolderEntry[] {
  localeOrder ??= new Intl.Collator();
  const order = localeOrder;
  const entries = raw
    .filter((e) => !isHidden(e.name))
    .filter((e) => !(e.isDirectory && SKIPPED_FOLDERS.has(e.name)))
    .map((e) => ({ name: e.name, path: joinPath(path, e.name), isDirectory: e.isDirectory }));
  entries.sort((a, b) => {
    if (a.isDirectory !== b.isDirectory) return a.isDirectory ? -1 : 1;
    return order.compare(a.name, b.name);
  });
  return entries;
}

/**
 * The folder listings a walk of `root` needs, from one native call: each
 * listed folder's entries by its path (null for a folder that cannot be
 * listed). The host walks in nearly the page's order and bounds its answer, so
 * a folder may be missing; the walk lists those itself. Null when the call
 * fails (outside the desktop host, an unreadable root).
 */
async function listTree(root: string, limit: number): Promise<Map<string, RawEntry[] | null> | null> {
  if (!isDesktopHost()) return null;
  try {
    const answer = await invoke<{ folders?: unknown } | null>('list_workspace_tree', {
      path: root,
      limit,
      skipFolders: [...SKIPPED_FOLDERS],
    });
    if (!Array.isArray(answer?.folders)) return null;
    const listings = new Map<string, RawEntry[] | null>();
    for (const folder of answer.folders as { at?: unknown; entries?: unknown; error?: unknown }[]) {
      if (!Array.isArray(folder?.at)) continue;
      let path = root;
      for (const name of folder.at) path = joinPath(path, String(name));
      listings.set(path, typeof folder.error === 'string' ? null : toRawEntries(folder.entries));
    }
    return listings;
  } catch {
    return null;
  }
}

function relativeTo(root: string, path: string): string {
  let rel = path;
  if (path.startsWith(root)) {
    rel = path.slice(root.length);
    if (rel.startsWith('/') || rel.startsWith('\\')) rel = rel.slice(1);
  }
  return rel.replace(/\\/g, '/');
}

// Roots whose walk the facility refused: later walks of them ask the workspace
// command at once (it lists the same entries).
const refusedRoots = new Set<string>();

/** Folder listings a project walk keeps in flight at once. */
export const PROJECT_WALK_CONCURRENCY = 8;

/**
 * The files below `root`, depth-first. The limit is tested only before a
 * folder is visited, so the list can run past it. A folder that cannot be
 * listed is left out with everything below it. Never fails.
 *
 * The result is that of a walk that lists one folder at a time, but the
 * listings come from one call to the host that walks the project itself
 * (`listTree`), and those it left out are asked for ahead: as soon as a folder's entries are known its
 * subfolders are queued, deepest first (the order the walk will want them),
 * and up to PROJECT_WALK_CONCURRENCY are listed at once. A listing asked for
 * ahead of a folder the walk then skips (the limit reached) is not used.
 */
export async function listProjectFiles(root: string, limit = 2000): Promise<ProjectFile[]> {
  const files: ProjectFile[] = [];
  const refused = { value: refusedRoots.has(root) };
  const known = await listTree(root, limit);
  const listings = new Map<string, Promise<FolderEntry[] | null>>();
  const waiting: { folder: string; start: () => void }[] = []; // a stack: the next folder of the walk on top
  let running = 0;
  let ended = false;

  const pump = () => {
    while (running < PROJECT_WALK_CONCURRENCY && waiting.length > 0 && !ended) {
      (waiting.pop() as { start: () => void }).start();
    }
  };
  // The listing of `folder`: started now when `now`, else queued.
  const listing = (folder: string, now: boolean): Promise<FolderEntry[] | null> => {
    let found = listings.get(folder);
    const given = known?.get(folder);
    if (!found && given !== undefined) {
      found = Promise.resolve(given && folderEntries(folder, given));
      listings.set(folder, found);
    }
    if (!found) {
      found = new Promise<FolderEntry[] | null>((resolve) => {
        const start = () => {
          running++;
          listFolderWith(folder, refused)
            .then(
              (entries) => {
                // Its subfolders next, the first on top.
                if (!ended) {
                  const subfolders = entries.filter((e) => e.isDirectory);
                  for (let i = subfolders.length - 1; i >= 0; i--) listing(subfolders[i].path, false);
                }
                resolve(entries);
              },
              () => resolve(null),
            )
            .finally(() => {
              running--;
              pump();
            });
        };
        waiting.push({ folder, start });
      });
      listings.set(folder, found);
    }
    if (now) {
      // The walk waits for it: take it out of the queue and start it.
      const at = waiting.findIndex((w) => w.folder === folder);
      if (at >= 0) waiting.splice(at, 1)[0].start();
    }
    return found;
  };

  const visit = async (folder: string): Promise<void> => {
    if (files.length >= limit) return;
    const entries = await listing(folder, true);
    if (!entries) return;
    for (const entry of entries) {
      if (entry.isDirectory) {
        await visit(entry.path);
      } else {
        files.push({ name: entry.name, path: entry.path, relativePath: relativeTo(root, entry.path) });
      }
    }
  };
  try {
    await visit(root);
  } finally {
    ended = true;
    if (refused.value) refusedRoots.add(root);
  }
  return files;
}

// ---------------------------------------------------------------------------
// Text files.

function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// The channel carries the file's bytes as base64 text; a byte array is taken too.
function toBytes(payload: unknown): Uint8Array {
  if (typeof payload === 'string') return base64ToBytes(payload);
  if (payload instanceof Uint8Array) return payload;
  if (payload instanceof ArrayBuffer) return new Uint8Array(payload);
  if (Array.isArray(payload)) return Uint8Array.from(payload as number[]);
  throw new Error('unexpected file payload from the host');
}

async function facilityBytes(path: string): Promise<Uint8Array> {
  return toBytes(await invoke<unknown>('plugin:fs|read_text_file', { path }));
}

/**
 * The file's exact bytes. The workspace command that stands in outside the
 * facility's scope reads UTF-8 text only: a file that is not UTF-8 is refused
 * there with `INVALID_UTF8_TEXT` at the end of the error.
 */
export async function readFileBytes(path: string): Promise<Uint8Array> {
  return withScopeFallback(
    () => facilityBytes(path),
    async () => {
      const result = await invoke<{ content?: unknown } | null>('read_workspace_file', { path });
      return new TextEncoder().encode(typeof result?.content === 'string' ? result.content : '');
    },
  );
}

export const INVALID_UTF8_TEXT = 'stream did not contain valid UTF-8';

/**
 * The whole file as UTF-8 text (a byte-order mark is dropped, bad bytes become
 * U+FFFD), through the facility; its refusal is passed on.
 */
export async function readTextFile(path: string): Promise<string> {
  return new TextDecoder('utf-8').decode(await facilityBytes(path));
}

/** Creates or replaces the file with the UTF-8 text through the facility; its refusal is passed on. */
export async function writeTextFile(path: string, text: string): Promise<void> {
  await invoke<unknown>('plugin:fs|write_text_file', { path, text });
}

/**
 * Creates or replaces the file with the UTF-8 text through the workspace
 * command: one call in any project, a missing folder on the way made.
 */
export async function saveTextFile(path: string, text: string): Promise<void> {
  await invoke<unknown>('write_workspace_file', { path, content: text });
}
