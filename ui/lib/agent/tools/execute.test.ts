import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  type HostHandler,
  installFakeFetch,
  installFakeHost,
  json,
  removeFakeHost,
  type SeenRequest,
  networkDown,
} from '@/test-support/fake-host';
import { readContract } from '@/test-support/contract';
import { toolFamily } from './families';

type Executor = typeof import('./execute');
let executeTool: Executor['executeTool'];
const TOKEN = 'e'.repeat(64);
const ROOT = '/home/u/p';
const REFUSED = (cmd: string) => () => {
  throw `Failed: ${cmd}`;
};

beforeEach(async () => {
  vi.resetModules();
  ({ executeTool } = await import('./execute'));
});
afterEach(removeFakeHost);

/** A host that has every command, each answering with its own name unless replaced. */
function host(overrides: Record<string, HostHandler> = {}) {
  const echo = (cmd: string) => (args: Record<string, unknown>) => ({ served: cmd, args });
  return installFakeHost({
    get_bridge_token: () => TOKEN,
    write_workspace_file: echo('write_workspace_file'),
    read_workspace_file: echo('read_workspace_file'),
    list_workspace_dir: echo('list_workspace_dir'),
    execute_shell_command: echo('execute_shell_command'),
    ...overrides,
  });
}

function bridge(answer: (req: SeenRequest) => Response = () => json(200, { result: 'from the bridge' })) {
  const net = installFakeFetch(answer);
  return {
    ...net,
    calls: () =>
      net.requests.map((r) => JSON.parse(r.body ?? 'null') as { tool: string; args: Record<string, unknown> }),
  };
}

describe('toolFamily', () => {
  const { cases } = readContract<{ cases: { name: string; family: string }[] }>('tool-families.json');
  it.each(cases)('the shared case $name is $family, as the bridge has it', ({ name, family }) => {
    expect(toolFamily(name) ?? 'none').toBe(family);
  });
});

describe('routing of every tool name', () => {
  it.each([
    ...['write_file', 'write_to_file', 'create_file', 'edit_file', 'Write_File', 'fs__edit_file'].map((n) => [
      n,
      'write',
    ]),
    ...['x__write_file', 'x__create_file', 'x__write_to_file'].map((n) => [n, 'write']),
    ...['read_file', 'read_text_file', 'view_file', 'x__read_file', 'x__view_file', 'X__READ_TEXT_FILE'].map((n) => [
      n,
      'read',
    ]),
    ...['list_directory', 'list_dir', 'directory_list', 'x__list_directory', 'x__list_dir'].map((n) => [n, 'list']),
    ...['execute_command', 'run_command', 'bash', 'shell', 'SHELL', 'x__execute_command', 'x__run_command'].map((n) => [
      n,
      'exec',
    ]),
    ...['fs__directory_list', 'term__bash', 'x__shell', 'search_files', 'everything__echo', ''].map((n) => [
      n,
      'bridge',
    ]),
  ])('%j goes to %s', async (name, route) => {
    const h = host();
    const net = bridge();
    const result = await executeTool(name, { path: 'a.txt', content: 'x', command: 'ls' }, ROOT);
    const native = {
      write: 'write_workspace_file',
      read: 'read_workspace_file',
      list: 'list_workspace_dir',
      exec: 'execute_shell_command',
    }[route];
    if (native) {
      expect(result).toMatchObject({ served: native });
      expect(h.commands()).toEqual([native]);
      expect(net.requests).toHaveLength(0);
    } else {
      expect(result).toBe('from the bridge');
      expect(net.calls()).toEqual([{ tool: name, args: { path: 'a.txt', content: 'x', command: 'ls' } }]);
    }
  });
});

describe('the write family', () => {
  it('writes natively at the resolved path, with the first present content alias (even empty)', async () => {
    const h = host();
    await executeTool('write_file', { file: 'src/a.ts', content: null, data: '', text: 'later' }, ROOT);
    expect(h.calls[0]).toEqual({ cmd: 'write_workspace_file', args: { path: `${ROOT}/src/a.ts`, content: '' } });
  });

  it('falls back to the file helper and counts UTF-8 bytes; the arguments stay as given', async () => {
    const h = host({ write_workspace_file: REFUSED('write'), 'plugin:fs|write_text_file': () => null });
    const args = { path: './notes.md', text: 'é\u{1F600}' };
    expect(await executeTool('create_file', args, ROOT)).toEqual({ success: true, path: `${ROOT}/notes.md`, bytes: 6 });
    expect(h.commands()).toEqual(['write_workspace_file', 'plugin:fs|write_text_file']);
    expect(args).toEqual({ path: './notes.md', text: 'é\u{1F600}' });
  });

  it.each([
    ['the facility refuses the path', `forbidden path: ${ROOT}/a.ts`],
    ['the facility fails', 'No space left on device (os error 28)'],
  ])(
    'when %s too, the bridge gets the resolved path and the chosen content; no command goes twice',
    async (_what, why) => {
      const h = host({
        write_workspace_file: REFUSED('write'),
        'plugin:fs|write_text_file': () => {
          throw why;
        },
      });
      const net = bridge();
      const args: Record<string, unknown> = { TargetFile: 'a.ts', CodeContent: 'x' };
      await executeTool('write_to_file', args, ROOT);
      expect(h.commands()).toEqual(['write_workspace_file', 'plugin:fs|write_text_file', 'get_bridge_token']);
      expect(net.calls()[0].args).toEqual({ TargetFile: 'a.ts', CodeContent: 'x', path: `${ROOT}/a.ts`, content: 'x' });
      expect(args).toEqual({ TargetFile: 'a.ts', CodeContent: 'x' });
    },
  );

  it('without any content alias writes nothing and hands the bridge the resolved path', async () => {
    const h = host();
    const net = bridge();
    const args = { path: 'a.ts', edits: [{ oldText: 'a', newText: 'b' }] };
    await executeTool('fs__edit_file', args, ROOT);
    expect(h.commands()).toEqual(['get_bridge_token']);
    expect(net.calls()[0].args).toEqual({ path: `${ROOT}/a.ts`, edits: [{ oldText: 'a', newText: 'b' }] });
    expect(args.path).toBe('a.ts');
  });

  it.each([
    ['a path that is a number', { path: 5, content: 'x' }],
    ['no path at all', { content: 'x' }],
  ])('with %s goes to the bridge with the arguments unchanged', async (_what, args) => {
    const h = host();
    const net = bridge();
    await executeTool('write_file', { ...args }, ROOT);
    expect(h.commands()).toEqual(['get_bridge_token']);
    expect(net.calls()[0].args).toEqual(args);
  });

  it('takes the next path alias when the first is empty', async () => {
    const h = host();
    await executeTool('write_file', { path: '', file: 'src/a.ts', content: 'x' }, ROOT);
    expect(h.calls[0].args.path).toBe(`${ROOT}/src/a.ts`);
  });
});

describe('the read family', () => {
  it('falls back to the file helper for {path, content}', async () => {
    host({
      read_workspace_file: REFUSED('read'),
      'plugin:fs|read_text_file': () => btoa('hello'),
    });
    expect(await executeTool('view_file', { filepath: 'a.txt' }, ROOT)).toEqual({
      path: `${ROOT}/a.txt`,
      content: 'hello',
    });
  });

  it('when both fail, the bridge gets the resolved path; no command goes twice, the arguments stay', async () => {
    const h = host({
      read_workspace_file: REFUSED('read'),
      'plugin:fs|read_text_file': (args) => {
        throw `forbidden path: ${args.path}`;
      },
    });
    const net = bridge();
    const args: Record<string, unknown> = { filename: 'src/a.ts' };
    expect(await executeTool('read_file', args, ROOT)).toBe('from the bridge');
    expect(h.commands()).toEqual(['read_workspace_file', 'plugin:fs|read_text_file', 'get_bridge_token']);
    expect(net.calls()[0]).toEqual({ tool: 'read_file', args: { filename: 'src/a.ts', path: `${ROOT}/src/a.ts` } });
    expect(args).toEqual({ filename: 'src/a.ts' });
  });

  it('outside the desktop host fails with the desktop-only text, the arguments as given', async () => {
    const net = bridge();
    const args: Record<string, unknown> = { path: 'a.txt' };
    await expect(executeTool('read_file', args, ROOT)).rejects.toThrow(
      'MCP tools are only available in the Vexal IDE desktop app.',
    );
    expect(args).toEqual({ path: 'a.txt' });
    expect(net.requests).toHaveLength(0);
  });
});

describe('the list family', () => {
  it.each<[string, Record<string, unknown>, string]>([
    ['no folder: the root', {}, ROOT],
    ['dir under the root', { dir: 'src' }, `${ROOT}/src`],
    ['an empty path gives way to directory', { path: '', directory: '/etc' }, '/etc'],
  ])('lists %s', async (_what, args, expected) => {
    const h = host();
    await executeTool('list_dir', args, ROOT);
    expect(h.calls[0]).toEqual({ cmd: 'list_workspace_dir', args: { path: expected } });
  });

  it('lists "" with neither folder nor root', async () => {
    const h = host();
    await executeTool('list_directory', {}, '');
    expect(h.calls[0].args).toEqual({ path: '' });
  });

  it.each([
    ['the native listing fails', { list_workspace_dir: REFUSED('list') }, { path: 'src' }, ['list_workspace_dir']],
    ['the folder is not text', {}, { path: 5 }, []],
  ])('goes to the bridge with the arguments unchanged when %s', async (_what, overrides, args, natives) => {
    const h = host(overrides);
    const net = bridge();
    await executeTool('list_directory', { ...args }, ROOT);
    expect(h.commands()).toEqual([...natives, 'get_bridge_token']);
    expect(net.calls()[0].args).toEqual(args);
  });
});

describe('the exec family', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['in the root without a cwd', { command: ' npm test ' }, { command: 'npm test', cwd: ROOT }],
    ['without a working folder for an empty cwd', { command: 'ls', cwd: '' }, { command: 'ls' }],
    ['in a relative cwd under the root', { cmd: 'ls', cwd: 'web' }, { command: 'ls', cwd: `${ROOT}/web` }],
    ['from unparsed JSON', { _unparsed: '{"cmd":"npm test"}' }, { command: 'npm test', cwd: ROOT }],
  ])('runs natively %s', async (_what, args, sent) => {
    const h = host();
    await executeTool('run_command', args, ROOT);
    expect(h.calls).toEqual([{ cmd: 'execute_shell_command', args: sent }]);
  });

  it('gives the native result also for a failed command', async () => {
    const result = { command: 'false', exitCode: 1, stderr: '', stdout: '', success: false };
    host({ execute_shell_command: () => result });
    expect(await executeTool('bash', { command: 'false' }, ROOT)).toEqual(result);
  });

  it.each([
    ['inside the desktop host', true],
    ['outside it', false],
  ])('without a command fails with the missing-command text %s, asking nothing', async (_what, inside) => {
    const h = inside ? host() : null;
    const net = bridge();
    await expect(executeTool('execute_command', { command: '  ', _unparsed: '{"x":' }, ROOT)).rejects.toThrow(
      "Missing 'command' argument for execute_command",
    );
    expect(h?.commands() ?? []).toEqual([]);
    expect(net.requests).toHaveLength(0);
  });

  it.each<[string, () => Response]>([
    ['refuses it', () => json(501, { error: 'Shell commands are run by the IDE' })],
    ['cannot be reached', networkDown],
  ])(
    'a command the host refused, when the bridge %s too, fails with the host’s text, sent once',
    async (_what, answer) => {
      const h = host({ execute_shell_command: REFUSED('git status') });
      const net = bridge(answer);
      const args = { command: ' git status', cwd: '' };
      const err = await executeTool('execute_command', args, ROOT).catch((e) => e);
      expect(err).toBe('Failed: git status');
      expect(net.calls()).toEqual([{ tool: 'execute_command', args: { command: ' git status', cwd: '' } }]);
      expect(h.calls.filter((c) => c.cmd === 'execute_shell_command').map((c) => c.args)).toEqual([
        { command: 'git status' },
      ]);
    },
  );

  it('a command the host refused is the bridge’s to serve when it can', async () => {
    host({ execute_shell_command: REFUSED('ls') });
    bridge(() => json(200, { result: { exitCode: 0 } }));
    expect(await executeTool('shell', { command: 'ls' }, ROOT)).toEqual({ exitCode: 0 });
  });
});

describe('every other tool: the bridge', () => {
  it.each<[string, () => Response, string]>([
    ['a refusal with its error', () => json(404, { error: 'Unknown tool: nope' }), 'Unknown tool: nope'],
    ['status 500 with a body that is not JSON', () => new Response('oops', { status: 500 }), 'Tool call failed'],
    ['a 200 that is not JSON', () => new Response('oops', { status: 200 }), ''],
  ])('fails on %s', async (_what, answer, text) => {
    host();
    bridge(answer);
    const err = await executeTool('nope', {}, ROOT).catch((e) => e);
    expect(err).toBeInstanceOf(Error);
    if (text) expect((err as Error).message).toBe(text);
  });

  it('gives the result member as it came, nothing when there is none', async () => {
    host();
    const results = [{ result: { content: [{ type: 'text', text: 'Echo: hi' }] } }, {}];
    bridge(() => json(200, results.shift()));
    expect(await executeTool('everything__echo', { message: 'hi' }, ROOT)).toEqual({
      content: [{ type: 'text', text: 'Echo: hi' }],
    });
    expect(await executeTool('everything__echo', { message: 'hi' }, ROOT)).toBeUndefined();
  });

  it('passes a refused token read on as the host’s own text', async () => {
    installFakeHost({});
    bridge();
    const err = await executeTool('everything__echo', {}, ROOT).catch((e) => e);
    expect(err).toBe('Command get_bridge_token not allowed by ACL');
  });

  it('passes a network failure on', async () => {
    host();
    bridge(networkDown);
    await expect(executeTool('everything__echo', {}, ROOT)).rejects.toThrow('Failed to fetch');
  });
});
