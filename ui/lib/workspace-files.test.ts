import { beforeEach, describe, expect, it, vi } from 'vitest';

const native = vi.hoisted(() => ({
  invoke: vi.fn<(cmd: string, args?: Record<string, unknown>) => Promise<unknown>>(),
  hasNativeHost: vi.fn(() => true),
}));

vi.mock('@/lib/native/ipc', () => ({
  invoke: native.invoke,
  hasNativeHost: native.hasNativeHost,
  listen: vi.fn(),
  windowLabel: vi.fn(() => 'main'),
}));

import {
  baseName,
  languageForPath,
  listFolder,
  listProjectFiles,
  pickFolder,
  readFileBytes,
  readTextFile,
  saveTextFile,
  writeTextFile,
} from './workspace-files';

type Entry = { name: string; isDirectory: boolean };
const dir = (name: string): Entry => ({ name, isDirectory: true });
const file = (name: string): Entry => ({ name, isDirectory: false });

/**
 * A fake host: folders by path, the facility's scope (paths it admits; others
 * are refused with "forbidden path: "), and the unscoped workspace commands.
 */
function fakeHost(
  folders: Record<string, Entry[]>,
  opts: {
    scope?: (path: string) => boolean;
    files?: Record<string, string>;
    /** The folders the host's one answer for a walk holds, as paths from the root ("" the root; "!" before a refused one). */
    tree?: string[];
  } = {},
) {
  const scope = opts.scope ?? (() => true);
  const files = opts.files ?? {};
  const calls: string[] = [];
  native.invoke.mockImplementation(async (cmd, args) => {
    const path = String(args?.path ?? '');
    calls.push(`${cmd} ${path}`);
    switch (cmd) {
      case 'plugin:fs|read_dir':
        if (!scope(path)) throw `forbidden path: ${path}`;
        if (!folders[path]) throw `No such file or directory (os error 2)`;
        return folders[path].map((e) => ({ ...e, isFile: !e.isDirectory, isSymlink: false }));
      case 'list_workspace_dir':
        if (!folders[path]) throw `Failed to list directory '${path}': No such file or directory (os error 2)`;
        return { entries: folders[path], path };
      case 'list_workspace_tree':
        if (!opts.tree) throw `Command ${cmd} not allowed by ACL`;
        if (!folders[path]) throw `Failed to list directory '${path}': No such file or directory (os error 2)`;
        return {
          path,
          folders: opts.tree.map((rel) => {
            const at = rel.replace(/^!/, '') === '' ? [] : rel.replace(/^!/, '').split('/');
            if (rel.startsWith('!')) return { at, error: `Failed to list directory '${rel}': refused` };
            return { at, entries: folders[[path, ...at].join('/')] };
          }),
        };
      case 'plugin:fs|read_text_file':
        if (!scope(path)) throw `forbidden path: ${path}`;
        return Buffer.from(files[path] ?? '', 'utf8').toString('base64');
      case 'read_workspace_file':
        return { content: files[path] ?? '', path };
      case 'plugin:fs|write_text_file':
        if (!scope(path)) throw `forbidden path: ${path}`;
        files[path] = String(args?.text);
        return null;
      case 'write_workspace_file':
        files[path] = String(args?.content);
        return { bytes: 0, path, success: true };
      default:
        throw `Command ${cmd} not allowed by ACL`;
    }
  });
  return { calls, files };
}

beforeEach(() => {
  native.invoke.mockReset();
  native.hasNativeHost.mockReturnValue(true);
});

describe('listFolder', () => {
  it('drops hidden entries and skipped folders, sorts folders first, joins paths', async () => {
    fakeHost({
      '/p': [
        file('.env'),
        file('.env.example'),
        dir('.vscode'),
        dir('node_modules'),
        file('dist'),
        dir('src'),
        dir('Dist'),
        file('target'),
      ],
    });
    const entries = await listFolder('/p');
    expect(entries.map((e) => e.name)).toEqual([
      'Dist',
      'src',
      ...['.env.example', 'dist', 'target'].sort((a, b) => a.localeCompare(b)),
    ]);
    expect(entries.find((e) => e.name === 'src')).toEqual({ name: 'src', path: '/p/src', isDirectory: true });
  });

  it.each([
    ['C:\\work\\app', 'C:\\work\\app\\a.ts'],
    ['C:\\work\\app\\', 'C:\\work\\app\\a.ts'],
    ['D:/proj', 'D:/proj/a.ts'],
    ['D:/proj\\mixed', 'D:/proj\\mixed/a.ts'],
    ['/home/u/p/', '/home/u/p/a.ts'],
  ])('joins %s with its own separator', async (folder, expected) => {
    fakeHost({ [folder]: [file('a.ts')] });
    expect((await listFolder(folder))[0].path).toBe(expected);
  });

  it('passes a refusal other than the scope on unchanged', async () => {
    native.invoke.mockRejectedValue('Command plugin:fs|read_dir not allowed by ACL');
    await expect(listFolder('/p')).rejects.toBe('Command plugin:fs|read_dir not allowed by ACL');
    expect(native.invoke).toHaveBeenCalledTimes(1);
  });

  it('retries a scope refusal through the workspace listing', async () => {
    const host = fakeHost({ '/p/src': [file('b.ts')] }, { scope: () => false });
    expect(await listFolder('/p/src')).toEqual([{ name: 'b.ts', path: '/p/src/b.ts', isDirectory: false }]);
    expect(host.calls).toEqual(['plugin:fs|read_dir /p/src', 'list_workspace_dir /p/src']);
  });
});

describe('listProjectFiles', () => {
  it('walks depth-first with subfolders before a folder’s own files and "/" relative paths', async () => {
    fakeHost({
      'C:\\work\\app': [file('README.md'), dir('src')],
      'C:\\work\\app\\src': [file('main.ts'), dir('lib')],
      'C:\\work\\app\\src\\lib': [file('util.ts')],
    });
    const files = await listProjectFiles('C:\\work\\app');
    expect(files.map((f) => f.relativePath)).toEqual(['src/lib/util.ts', 'src/main.ts', 'README.md']);
    expect(files[1]).toEqual({ name: 'main.ts', path: 'C:\\work\\app\\src\\main.ts', relativePath: 'src/main.ts' });
  });

  it('gives the same relative paths for a root with a trailing separator', async () => {
    fakeHost({ 'C:\\work\\app\\': [dir('src')], 'C:\\work\\app\\src': [file('main.ts')] });
    expect((await listProjectFiles('C:\\work\\app\\')).map((f) => f.relativePath)).toEqual(['src/main.ts']);
  });

  it('skips a folder that cannot be listed, with everything below it', async () => {
    fakeHost({ '/p': [dir('a'), dir('b'), file('c.txt')], '/p/b': [file('b.txt')] });
    expect((await listProjectFiles('/p')).map((f) => f.relativePath)).toEqual(['b/b.txt', 'c.txt']);
  });

  it('tests the limit only before a folder is listed', async () => {
    const many = Array.from({ length: 25 }, (_, i) => file(`f${String(i).padStart(2, '0')}.txt`));
    const host = fakeHost({ '/p': [dir('a'), dir('z'), ...many], '/p/a': many, '/p/z': [file('late.txt')] });
    const files = await listProjectFiles('/p', 20);
    // "a" is listed whole (25 files); "z" is reached past the limit and left out (its listing, asked for
    // ahead, is not used); the root's own files still follow.
    expect(files).toHaveLength(50);
    expect(files.map((f) => f.name)).not.toContain('late.txt');
    expect(host.calls.filter((c) => c === 'plugin:fs|read_dir /p/a')).toHaveLength(1);
  });

  it('lists folders ahead of the walk, several at once, and keeps the one-at-a-time order', async () => {
    // Every listing waits until released, so the calls in flight can be counted.
    const tree: Record<string, Entry[]> = {
      '/p': [dir('a'), dir('b'), dir('c'), file('top.txt')],
      '/p/a': [dir('x'), file('a.txt')],
      '/p/a/x': [file('x.txt')],
      '/p/b': [file('b.txt')],
      '/p/c': [file('c.txt')],
    };
    let inFlight = 0;
    let most = 0;
    const release: (() => void)[] = [];
    native.invoke.mockImplementation(async (_cmd, args) => {
      const path = String(args?.path);
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise<void>((r) => release.push(r));
      inFlight--;
      return tree[path].map((e) => ({ ...e, isFile: !e.isDirectory, isSymlink: false }));
    });
    const walk = listProjectFiles('/p');
    for (let round = 0; round < 10 && release.length + inFlight > 0; round++) {
      await new Promise((r) => setTimeout(r, 0));
      for (const r of release.splice(0)) r();
    }
    expect((await walk).map((f) => f.relativePath)).toEqual(['a/x/x.txt', 'a/a.txt', 'b/b.txt', 'c/c.txt', 'top.txt']);
    expect(most).toBeGreaterThanOrEqual(3); // a, b and c at once after the root
  });

  it('asks the facility once per walk when it refuses the project, then only the workspace command', async () => {
    const host = fakeHost(
      { '/p': [dir('a'), dir('b')], '/p/a': [file('1.ts')], '/p/b': [dir('c')], '/p/b/c': [file('2.ts')] },
      { scope: () => false },
    );
    expect((await listProjectFiles('/p')).map((f) => f.relativePath)).toEqual(['a/1.ts', 'b/c/2.ts']);
    expect(host.calls.filter((c) => c.startsWith('plugin:fs|read_dir'))).toHaveLength(1);
    expect(host.calls.filter((c) => c.startsWith('list_workspace_dir'))).toHaveLength(4);
    // The next walk of the same root: one call per folder.
    host.calls.length = 0;
    expect((await listProjectFiles('/p')).map((f) => f.relativePath)).toEqual(['a/1.ts', 'b/c/2.ts']);
    expect(host.calls).toEqual([
      'list_workspace_tree /p',
      'list_workspace_dir /p',
      'list_workspace_dir /p/a',
      'list_workspace_dir /p/b',
      'list_workspace_dir /p/b/c',
    ]);
  });

  it('lists the project in one call when the host walks it, in the same order', async () => {
    const folders = {
      '/p': [file('Zed.md'), dir('b'), dir('A'), file('.env'), dir('node_modules')],
      '/p/A': [file('x.ts'), dir('sub')],
      '/p/A/sub': [file('y.ts')],
      '/p/b': [file('z.ts')],
    };
    const host = fakeHost(folders, { tree: ['', 'A', 'A/sub', 'b'] });
    const files = await listProjectFiles('/p');
    expect(host.calls).toEqual(['list_workspace_tree /p']);
    expect(files.map((f) => f.relativePath)).toEqual(['A/sub/y.ts', 'A/x.ts', 'b/z.ts', 'Zed.md']);
    expect(files[0]).toEqual({ name: 'y.ts', path: '/p/A/sub/y.ts', relativePath: 'A/sub/y.ts' });
    expect(native.invoke).toHaveBeenCalledWith('list_workspace_tree', {
      path: '/p',
      limit: 2000,
      skipFolders: ['node_modules', '.git', '.next', 'target', 'dist', 'out', '.turbo'],
    });
  });

  it('lists what the host’s answer left out folder by folder, and skips what it could not list', async () => {
    const folders = {
      '/q': [dir('a'), dir('b'), dir('c')],
      '/q/a': [file('1.ts')],
      '/q/b': [file('2.ts')],
      '/q/c': [file('3.ts')],
    };
    // The host walked in another order and stopped early; it could not list "c".
    const host = fakeHost(folders, { tree: ['', 'b', '!c'] });
    expect((await listProjectFiles('/q')).map((f) => f.relativePath)).toEqual(['a/1.ts', 'b/2.ts']);
    expect(host.calls).toEqual(['list_workspace_tree /q', 'plugin:fs|read_dir /q/a']);
  });

  it('never fails: an unreadable root gives an empty list', async () => {
    native.invoke.mockRejectedValue('boom');
    await expect(listProjectFiles('/missing')).resolves.toEqual([]);
  });

  it('reaches nested folders of a root outside the facility scope', async () => {
    fakeHost(
      { '/p': [dir('src')], '/p/src': [dir('deep')], '/p/src/deep': [file('x.ts')] },
      { scope: (path) => path === '/p' },
    );
    expect((await listProjectFiles('/p')).map((f) => f.relativePath)).toEqual(['src/deep/x.ts']);
  });
});

describe('readTextFile and writeTextFile', () => {
  it('decodes UTF-8, drops a byte-order mark and replaces bad bytes', async () => {
    const bytes = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('héllo '), Buffer.from([0xff])]);
    native.invoke.mockResolvedValue(bytes.toString('base64'));
    expect(await readTextFile('/p/a.txt')).toBe('héllo \uFFFD');
    expect(native.invoke).toHaveBeenCalledWith('plugin:fs|read_text_file', { path: '/p/a.txt' });
  });

  it('accepts the bytes as a plain array too', async () => {
    native.invoke.mockResolvedValue([...Buffer.from('ok')]);
    expect(await readTextFile('/p/a.txt')).toBe('ok');
  });

  it('gives the exact bytes, through the facility or as the text of the workspace command', async () => {
    const raw = [0xff, 0xfe, 0x00, 0xc3, 0x28];
    native.invoke.mockResolvedValueOnce(Buffer.from(raw).toString('base64'));
    expect([...(await readFileBytes('/p/bin'))]).toEqual(raw);
    fakeHost({}, { scope: () => false, files: { '/p/a.txt': '\uFEFFa\r\n' } });
    expect([...(await readFileBytes('/p/a.txt'))]).toEqual([0xef, 0xbb, 0xbf, 0x61, 0x0d, 0x0a]);
  });

  it('reads the exact bytes through the workspace command on a scope refusal, and passes its error on', async () => {
    const host = fakeHost({}, { scope: () => false, files: { '/p/src/a.ts': '\uFEFFexport {}' } });
    expect(new TextDecoder('utf-8', { ignoreBOM: true }).decode(await readFileBytes('/p/src/a.ts'))).toBe(
      '\uFEFFexport {}',
    );
    expect(host.calls).toEqual(['plugin:fs|read_text_file /p/src/a.ts', 'read_workspace_file /p/src/a.ts']);
    native.invoke
      .mockRejectedValueOnce('forbidden path: /x')
      .mockRejectedValueOnce("Failed to read file '/x': not found");
    await expect(readFileBytes('/x')).rejects.toBe("Failed to read file '/x': not found");
  });

  it('reads and writes text through the facility alone, passing its refusal on', async () => {
    const host = fakeHost({}, { scope: (path) => path === '/p/in.ts', files: { '/p/out.ts': 'x' } });
    await writeTextFile('/p/in.ts', 'one');
    expect(await readTextFile('/p/in.ts')).toBe('one');
    await expect(readTextFile('/p/out.ts')).rejects.toBe('forbidden path: /p/out.ts');
    await expect(writeTextFile('/p/out.ts', 'two')).rejects.toBe('forbidden path: /p/out.ts');
    expect(host.files['/p/out.ts']).toBe('x');
    expect(host.calls).toEqual([
      'plugin:fs|write_text_file /p/in.ts',
      'plugin:fs|read_text_file /p/in.ts',
      'plugin:fs|read_text_file /p/out.ts',
      'plugin:fs|write_text_file /p/out.ts',
    ]);
  });

  it.each([
    ['a picked project', true],
    ['a project reopened at start', false],
  ])('saves in %s with one workspace command', async (_what, inScope) => {
    const host = fakeHost({}, { scope: () => inScope });
    await saveTextFile('/p/src/b.ts', 'two');
    expect(host.files['/p/src/b.ts']).toBe('two');
    expect(host.calls).toEqual(['write_workspace_file /p/src/b.ts']);
  });
});

describe('pickFolder', () => {
  it('fails outside the desktop host without calling it', async () => {
    native.hasNativeHost.mockReturnValue(false);
    await expect(pickFolder()).rejects.toThrow('Opening a folder requires the Vexal IDE desktop app.');
    expect(native.invoke).not.toHaveBeenCalled();
  });

  it.each([
    ['/home/u/proj', '/home/u/proj'],
    [null, null],
    [['/a', '/b'], null],
  ])('asks for one folder with recursive access (answer %j → %j)', async (answer, expected) => {
    native.invoke.mockResolvedValue(answer);
    expect(await pickFolder()).toBe(expected);
    expect(native.invoke).toHaveBeenCalledWith('plugin:dialog|open', {
      options: { directory: true, multiple: false, recursive: true },
    });
  });

  it('passes a refusal of the dialog on unchanged', async () => {
    native.invoke.mockRejectedValue('Command plugin:dialog|open not allowed by ACL');
    await expect(pickFolder()).rejects.toBe('Command plugin:dialog|open not allowed by ACL');
  });
});

describe('path helpers', () => {
  it.each([
    ['C:\\work\\app\\', 'C:\\work\\app\\'],
    ['C:\\work\\app', 'app'],
    ['src/lib/util.ts', 'util.ts'],
    ['', ''],
  ])('baseName(%j) = %j', (path, expected) => {
    expect(baseName(path)).toBe(expected);
  });

  it.each([
    ['App.TSX', 'typescript'],
    ['Makefile', 'plaintext'],
    ['.env.example', 'plaintext'],
    ['C:\\my.app\\Makefile', 'plaintext'],
    ['x.constructor', 'plaintext'],
    ['ci.YML', 'yaml'],
    ['a/b.hpp', 'cpp'],
  ])('languageForPath(%j) = %j', (path, expected) => {
    expect(languageForPath(path)).toBe(expected);
  });
});
