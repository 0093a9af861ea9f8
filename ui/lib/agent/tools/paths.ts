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
