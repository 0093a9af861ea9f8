// The files of the projects quick open has listed, so the palette can show a
// project's list the moment it opens. Every opening still walks the project
// again and replaces what was shown; the walk for a root runs once at a time,
// and the palette starts one as soon as a root is set, before the first Ctrl+P.

import { listProjectFiles, type ProjectFile } from '@/lib/workspace-files';

/** Roots whose last list is kept; the least recently walked is dropped first. */
export const KEPT_PROJECT_LISTS = 4;

const known = new Map<string, ProjectFile[]>();
const walking = new Map<string, Promise<ProjectFile[]>>();

/** The list the last finished walk of `root` found, if one is kept. */
export function knownProjectFiles(root: string): ProjectFile[] | undefined {
  return known.get(root);
}

/**
 * Walks `root` and keeps the result; a call while a walk of the same root
 * runs shares that walk. Never fails (a failed walk gives an empty list,
 * which is not kept).
 */
export function walkProjectFiles(root: string): Promise<ProjectFile[]> {
  const running = walking.get(root);
  if (running) return running;
  const walk = listProjectFiles(root)
    .then(
      (files) => {
        if (walking.get(root) !== walk) return files; // forgotten while it ran: keeps nothing
        known.delete(root); // re-inserted as the newest
        known.set(root, files);
        while (known.size > KEPT_PROJECT_LISTS) known.delete(known.keys().next().value as string);
        return files;
      },
      () => [] as ProjectFile[],
    )
    .finally(() => {
      // A walk started after this one was forgotten is not this one's to end.
      if (walking.get(root) === walk) walking.delete(root);
    });
  walking.set(root, walk);
  return walk;
}

/** Forgets every kept list, and the walks running now: the next walk of a root starts anew. */
export function forgetProjectFiles(): void {
  known.clear();
  walking.clear();
}
