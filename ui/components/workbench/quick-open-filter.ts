import type { ProjectFile } from '@/lib/workspace-files';

/** At most this many rows are shown, however many files match. */
export const QUICK_OPEN_MAX_RESULTS = 50;

/**
 * The palette's results: a blank query shows the first files; otherwise a
 * plain, case-insensitive substring match on the relative path or the name,
 * in list order. The query itself is not trimmed, so a leading blank must
 * match a blank.
 */
export function filterProjectFiles(files: readonly ProjectFile[], query: string): ProjectFile[] {
  if (query.trim() === '') return files.slice(0, QUICK_OPEN_MAX_RESULTS);
  const q = query.toLowerCase();
  const out: ProjectFile[] = [];
  for (const f of files) {
    if (f.relativePath.toLowerCase().includes(q) || f.name.toLowerCase().includes(q)) {
      out.push(f);
      if (out.length === QUICK_OPEN_MAX_RESULTS) break;
    }
  }
  return out;
}
