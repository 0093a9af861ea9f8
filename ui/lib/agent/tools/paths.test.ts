import { describe, expect, it } from 'vitest';
import { resolveWorkspacePath } from './paths';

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
  ])('resolves %j under %j as %j', (path, root, expected) => {
    expect(resolveWorkspacePath(path, root)).toBe(expected);
  });
});
