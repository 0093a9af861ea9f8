// Paths as the model writes them in tool calls, placed under the project root.
// The workbench matches a file an agent wrote with its open tabs through this too.

/** Places a tool's path under the workspace root; absolute paths stay as they are. */
export function resolveWorkspacePath(path: string, root: string): string {
  if (!path) return path;
  let p = path.trim();
  if (p.startsWith('"') || p.startsWith("'")) p = p.slice(1);
  if (p.endsWith('"') || p.endsWith("'")) p = p.slice(0, -1);
  const absolute = /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('/') || p.startsWith('\\');
  if (absolute || !root) return p;
  const sep = root.includes('\\') && !root.includes('/') ? '\\' : '/';
  // Drop leading separators and "." / ".." segments; ".env" keeps its dot.
  for (;;) {
    const m = /^(?:[\\/]+|\.\.?(?=[\\/]|$))/.exec(p);
    if (!m) break;
    p = p.slice(m[0].length);
  }
  return root.endsWith('/') || root.endsWith('\\') ? root + p : root + sep + p;
}

/**
 * The folder a shell command runs in: `cwd` when it is a string (a relative
 * one under the root, not under the host's own folder), else the root;
 * undefined (the host's folder) when that comes out empty.
 */
export function workingDirectory(args: Record<string, unknown>, root: string): string | undefined {
  const cwd = args.cwd;
  const dir = typeof cwd === 'string' ? (cwd === '' ? '' : resolveWorkspacePath(cwd, root)) : root;
  return dir === '' ? undefined : dir;
}

/** The first alias whose value is not empty (a falsy value counts as empty). */
export function firstGiven(args: Record<string, unknown>, aliases: readonly string[]): unknown {
  for (const key of aliases) if (args[key]) return args[key];
  return undefined;
}
