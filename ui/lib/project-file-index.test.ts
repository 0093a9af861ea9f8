import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ProjectFile } from '@/lib/workspace-files';

const fsMock = vi.hoisted(() => ({ listProjectFiles: vi.fn<(root: string) => Promise<ProjectFile[]>>() }));
vi.mock('@/lib/workspace-files', () => ({ listProjectFiles: fsMock.listProjectFiles }));

import { forgetProjectFiles, KEPT_PROJECT_LISTS, knownProjectFiles, walkProjectFiles } from './project-file-index';

const one = (root: string): ProjectFile[] => [{ name: 'a.ts', path: `${root}/a.ts`, relativePath: 'a.ts' }];

beforeEach(() => {
  forgetProjectFiles();
  fsMock.listProjectFiles.mockReset();
  fsMock.listProjectFiles.mockImplementation(async (root) => one(root));
});

describe('project file index', () => {
  it('a walk asked for while one of the same root runs shares it; the next one walks again', async () => {
    const [a, b] = [walkProjectFiles('/p'), walkProjectFiles('/p')];
    expect(a).toBe(b);
    expect(knownProjectFiles('/p')).toBeUndefined();
    expect(await a).toEqual(one('/p'));
    expect(knownProjectFiles('/p')).toEqual(one('/p'));
    await walkProjectFiles('/p');
    expect(fsMock.listProjectFiles).toHaveBeenCalledTimes(2);
  });

  it(`keeps the lists of the ${KEPT_PROJECT_LISTS} roots walked last`, async () => {
    const roots = Array.from({ length: KEPT_PROJECT_LISTS + 1 }, (_, i) => `/r${i}`);
    for (const root of roots) await walkProjectFiles(root);
    await walkProjectFiles('/r0'); // walked again: the newest now, so /r1 goes next
    await walkProjectFiles('/new');
    expect(knownProjectFiles('/r0')).toEqual(one('/r0'));
    expect(knownProjectFiles('/r1')).toBeUndefined();
    expect(knownProjectFiles('/r2')).toBeUndefined();
    expect(knownProjectFiles('/new')).toEqual(one('/new'));
  });

  it('a failed walk gives an empty list and keeps the list shown before', async () => {
    await walkProjectFiles('/p');
    fsMock.listProjectFiles.mockRejectedValueOnce('forbidden path: /p');
    expect(await walkProjectFiles('/p')).toEqual([]);
    expect(knownProjectFiles('/p')).toEqual(one('/p'));
  });

  it('a walk running when the lists are forgotten is not shared afterwards and keeps nothing', async () => {
    const pending = () => {
      let end!: (files: ProjectFile[]) => void;
      fsMock.listProjectFiles.mockReturnValueOnce(new Promise((r) => (end = r)));
      return (files: ProjectFile[]) => end(files);
    };
    const endStale = pending();
    const stale = walkProjectFiles('/p');
    forgetProjectFiles();
    const endFresh = pending();
    const fresh = walkProjectFiles('/p');
    expect(fresh).not.toBe(stale);
    endStale([{ name: 'old.ts', path: '/p/old.ts', relativePath: 'old.ts' }]);
    await stale;
    expect(knownProjectFiles('/p')).toBeUndefined();
    expect(walkProjectFiles('/p')).toBe(fresh); // the stale end left the running walk alone
    endFresh(one('/p'));
    await fresh;
    expect(knownProjectFiles('/p')).toEqual(one('/p'));
  });
});
