import { describe, expect, it } from 'vitest';
import { resolveWorkspacePath, workingDirectory } from './paths';

describe('resolveWorkspacePath', () => {
  it.each([
    ['', '/p', ''],
    ['src/a.ts', '/p', '/p/src/a.ts'],
    ['./src/a.ts', '/p/', '/p/src/a.ts'],
    ['../../x/../y', '/p', '/p/x/../y'],
    [' "src/a.ts" ', '/p', '/p/src/a.ts'],
    ['.env', '/p', '/p/.env'],
    ['/abs/a.ts', '/p', '/abs/a.ts'],
    ['C:/w/a.ts', 'D:\\r', 'C:/w/a.ts'],
    ['src\\a.ts', 'C:\\work\\app', 'C:\\work\\app\\src\\a.ts'],
    ['src/a.ts', '', 'src/a.ts'],
    // Windows roots
    ['src/a.ts', 'C:\\proj', 'C:\\proj\\src/a.ts'],
    ['./.env', 'C:\\proj', 'C:\\proj\\.env'],
    ['../x', 'C:\\proj', 'C:\\proj\\x'],
    ["'D:/data/x.txt'", 'C:\\proj', 'D:/data/x.txt'],
    ['a/b', 'C:/work/p/', 'C:/work/p/a/b'],
    ['\\\\server\\share', 'C:\\proj', '\\\\server\\share'],
    // Linux roots
    ['src/a.ts', '/home/u/p', '/home/u/p/src/a.ts'],
    ['./.env', '/home/u/p', '/home/u/p/.env'],
    ['../x', '/home/u/p', '/home/u/p/x'],
    ["'/etc/x'", '/home/u/p', '/etc/x'],
    ['"a b"', '/home/u/p', '/home/u/p/a b'],
    ['a', '/home/u/p/', '/home/u/p/a'],
    ['..', '/home/u/p', '/home/u/p/'],
  ])('resolves %j under %j as %j', (path, root, expected) => {
    expect(resolveWorkspacePath(path, root)).toBe(expected);
  });
});

describe('workingDirectory', () => {
  it.each<[string, Record<string, unknown>, string, string | undefined]>([
    ['no cwd: the root', {}, '/home/u/p', '/home/u/p'],
    ['an empty cwd: the host’s own folder', { cwd: '' }, '/home/u/p', undefined],
    ['no cwd and no root: the host’s own folder', {}, '', undefined],
    ['an absolute cwd as given', { cwd: '/tmp/x' }, '/home/u/p', '/tmp/x'],
    ['a relative cwd under the root', { cwd: 'frontend' }, '/home/u/p', '/home/u/p/frontend'],
    ['a relative cwd without a root as given', { cwd: 'frontend' }, '', 'frontend'],
    ['a cwd that is not text: the root', { cwd: 5 }, '/home/u/p', '/home/u/p'],
  ])('%s', (_what, args, root, expected) => {
    expect(workingDirectory(args, root)).toBe(expected);
  });
});
