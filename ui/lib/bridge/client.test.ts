import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import builtinJson from '@/lib/builtin-tools.json';
import { installFakeFetch, installFakeHost, json, never, removeFakeHost, networkDown } from '@/test-support/fake-host';
import type { McpServer } from '@/lib/types';
import { readContract } from '@/test-support/contract';

type Client = typeof import('./client');
let client: Client;
const TOKEN = 'c'.repeat(64);

function descriptor(name: string) {
  return { name, description: name, inputSchema: { type: 'object' }, serverId: 's', serverName: 'S' };
}

beforeEach(async () => {
  vi.resetModules();
  client = await import('./client');
});
afterEach(() => {
  removeFakeHost();
  vi.useRealTimers();
});

describe('BUILTIN_TOOLS', () => {
  it('are the five shared descriptors, names and key order as the bridge serves them', () => {
    expect(client.BUILTIN_TOOLS.map((t) => t.name)).toEqual([
      'execute_command',
      'run_command',
      'write_file',
      'read_file',
      'list_directory',
    ]);
    expect(JSON.stringify(client.BUILTIN_TOOLS)).toBe(JSON.stringify(builtinJson));
    for (const t of client.BUILTIN_TOOLS) {
      expect(Object.keys(t)).toEqual(['name', 'description', 'inputSchema', 'serverId', 'serverName']);
      expect(Object.keys(t.inputSchema)).toEqual(['type', 'properties', 'required']);
    }
    expect(client.BUILTIN_TOOLS.map((t) => t.serverName)).toEqual([
      'Terminal',
      'Terminal',
      'Filesystem',
      'Filesystem',
      'Filesystem',
    ]);
  });
});

describe('fetchAvailableTools', () => {
  it('gives the bridge’s non-empty list as it came', async () => {
    installFakeHost({ get_bridge_token: () => TOKEN });
    const list = [...client.BUILTIN_TOOLS, { name: 'x__echo', extra: 1 }];
    const net = installFakeFetch(() => json(200, { tools: list }));
    expect(await client.fetchAvailableTools()).toEqual(list);
    expect(net.requests[0].url).toBe('http://127.0.0.1:3199/tools');
  });

  it.each<[string, () => Response | Promise<Response>]>([
    ['an empty list', () => json(200, { tools: [] })],
    ['a list that is not one', () => json(200, { tools: {} })],
    ['no list', () => json(200, { servers: [] })],
    ['status 500', () => json(500, { tools: [descriptor('a')] })],
    ['a refused token, twice', () => json(401, { error: 'Unauthorized' })],
    ['a body that is not JSON', () => new Response('<html>', { status: 200 })],
    ['a network failure', networkDown],
  ])('gives the built-in tools for %s, logging nothing', async (_what, answer) => {
    installFakeHost({ get_bridge_token: () => TOKEN });
    installFakeFetch(answer);
    const warn = vi.spyOn(console, 'warn');
    const error = vi.spyOn(console, 'error');
    expect(await client.fetchAvailableTools()).toBe(client.BUILTIN_TOOLS);
    expect(warn).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
  });

  it('gives the built-in tools outside the desktop host without a request', async () => {
    const net = installFakeFetch(() => json(200, { tools: [descriptor('a')] }));
    expect(await client.fetchAvailableTools()).toBe(client.BUILTIN_TOOLS);
    expect(net.requests).toHaveLength(0);
  });

  it('counts its 2 s from the call: a slow token read leaves the rest of the budget to the request', async () => {
    vi.useFakeTimers();
    installFakeHost({ get_bridge_token: () => new Promise((r) => setTimeout(() => r(TOKEN), 1900)) });
    const net = installFakeFetch(never);
    let result: unknown = null;
    void client.fetchAvailableTools().then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(1999);
    expect(result).toBeNull();
    expect(net.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBe(client.BUILTIN_TOOLS);
    expect(net.requests[0].signal?.aborted).toBe(true);
  });

  it('answers in 2 s even when the token read never does', async () => {
    vi.useFakeTimers();
    installFakeHost({ get_bridge_token: () => new Promise(() => {}) });
    let result: unknown = null;
    void client.fetchAvailableTools().then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(2000);
    expect(result).toBe(client.BUILTIN_TOOLS);
  });
});

// ---------------------------------------------------------------------------
// MCP servers

const KEY = 'vexal_mcp_servers_custom';
function server(id: string, name = id, extra: Partial<McpServer> = {}): McpServer {
  return {
    id,
    name,
    type: 'stdio',
    command: 'npx',
    args: [],
    url: '',
    enabled: true,
    running: true,
    toolCount: 0,
    ...extra,
  };
}
const cached = (): McpServer[] => JSON.parse(localStorage.getItem(KEY) ?? 'null');

describe('the server cache', () => {
  it.each([
    ['missing', null, []],
    ['not JSON', '{', []],
    ['not a list', '{"a":1}', []],
    ['a list with a null entry', JSON.stringify([null, server('a')]), [server('a')]],
  ])('reads %s as what it can use', (_what, stored, expected) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect(client.readServerCache()).toEqual(expected);
  });

  it('ignores a storage failure on write', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(() => client.writeServerCache([server('a')])).not.toThrow();
  });
});

describe('listMcpServers', () => {
  it('gives the bridge’s non-empty list and never writes the cache', async () => {
    installFakeHost({ get_bridge_token: () => TOKEN });
    localStorage.setItem(KEY, JSON.stringify([server('old')]));
    installFakeFetch(() => json(200, { servers: [server('live')] }));
    expect(await client.listMcpServers()).toEqual([server('live')]);
    expect(cached()).toEqual([server('old')]);
  });

  it.each<[string, () => Response]>([
    ['an empty list from a reachable bridge', () => json(200, { servers: [] })],
    ['status 503', () => json(503, { error: 'stopping' })],
    ['a network failure', networkDown],
  ])('gives the cache for %s', async (_what, answer) => {
    installFakeHost({ get_bridge_token: () => TOKEN });
    localStorage.setItem(KEY, JSON.stringify([server('cached')]));
    installFakeFetch(answer);
    expect(await client.listMcpServers()).toEqual([server('cached')]);
  });

  it('gives the cache after 1.5 s when the bridge does not answer', async () => {
    vi.useFakeTimers();
    installFakeHost({ get_bridge_token: () => TOKEN });
    localStorage.setItem(KEY, JSON.stringify([server('cached')]));
    installFakeFetch(never);
    let result: unknown = null;
    void client.listMcpServers().then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(1499);
    expect(result).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toEqual([server('cached')]);
  });
});

describe('serverIdFromName', () => {
  const { cases } = readContract<{ cases: { name: string; id: string }[] }>('mcp-server-ids.json');
  it.each(cases)('gives $name the id $id, as the bridge does', ({ name, id }) => {
    expect(client.serverIdFromName(name)).toBe(id);
  });
});

describe('addMcpServer', () => {
  it('posts the config as given and caches the bridge’s record over records of the same id or name', async () => {
    installFakeHost({ get_bridge_token: () => TOKEN });
    localStorage.setItem(KEY, JSON.stringify([server('everything'), server('other', 'Everything'), server('keep')]));
    const record = server('everything', 'Everything', { running: false, toolCount: 12 });
    const net = installFakeFetch(() => json(201, { server: record }));
    const config = { name: 'Everything', type: 'stdio' as const, command: 'node', args: ['e.js'] };
    expect(await client.addMcpServer(config)).toEqual(record);
    const [req] = net.requests;
    expect([req.method, req.url, req.body]).toEqual(['POST', 'http://127.0.0.1:3199/servers', JSON.stringify(config)]);
    expect(req.headers.get('content-type')).toBe('application/json');
    expect(cached()).toEqual([server('keep'), record]);
  });

  it.each([
    ['Team DB.Local', 'team_db_local'],
    ['Memory 🧠', 'memory___'],
    ['fs-2_x', 'fs-2_x'],
  ])('with the bridge down keeps a local record of %j with the id %j', async (name, id) => {
    installFakeHost({ get_bridge_token: () => TOKEN });
    localStorage.setItem(KEY, JSON.stringify([server(id, 'older'), server('x', name), server('keep')]));
    installFakeFetch(networkDown);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const record = await client.addMcpServer({ name } as never);
    expect(record).toEqual({
      id,
      name,
      type: 'stdio',
      command: '',
      args: [],
      url: '',
      enabled: true,
      running: true,
      toolCount: 0,
    });
    expect(cached()).toEqual([server('keep'), record]);
    expect(warn).toHaveBeenCalledWith(
      '[MCP Client] Bridge offline, saving server to local cache:',
      expect.any(TypeError),
    );
  });

  it('outside the desktop host caches the local record', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const record = await client.addMcpServer({ name: 'Web', type: 'http', url: 'https://mcp.example/sse' });
    expect(record).toMatchObject({ id: 'web', type: 'http', url: 'https://mcp.example/sse', command: '' });
    expect(cached()).toEqual([record]);
  });

  it('shows a refusal of a reachable bridge instead of caching a server that cannot run', async () => {
    installFakeHost({ get_bridge_token: () => TOKEN });
    installFakeFetch(() => json(400, { error: "'command' must be a non-blank string for a stdio server" }));
    await expect(client.addMcpServer({ name: 'Broken', type: 'stdio', command: ' ' })).rejects.toThrow(
      "'command' must be a non-blank string for a stdio server",
    );
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it.each<[string, () => Response, boolean]>([
    ['a 4xx without an error text', () => new Response('nope', { status: 404 }), false],
    ['a 5xx', () => json(500, { error: 'Internal error in the bridge' }), false],
    ['a 2xx without a record', () => json(201, { ok: true }), true],
  ])('keeps the local record for %s', async (_what, answer, logged) => {
    installFakeHost({ get_bridge_token: () => TOKEN });
    installFakeFetch(answer);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const record = await client.addMcpServer({ name: 'Memory', type: 'stdio', command: 'npx', args: ['-y', 'm'] });
    expect(record).toMatchObject({ id: 'memory', command: 'npx', args: ['-y', 'm'], running: true });
    expect(cached()).toEqual([record]);
    expect(warn).toHaveBeenCalledTimes(logged ? 1 : 0);
  });

  it('fails only for a config without a name', async () => {
    await expect(client.addMcpServer({} as never)).rejects.toThrow('An MCP server needs a name');
  });
});

describe('removeMcpServer and setMcpServerEnabled', () => {
  it.each<[string, () => Response]>([
    ['answers', () => json(200, { ok: true })],
    ['refuses', () => json(404, { error: 'No MCP server' })],
    ['is down', networkDown],
  ])('change the cache by id whatever the bridge does: it %s', async (_what, answer) => {
    installFakeHost({ get_bridge_token: () => TOKEN });
    const net = installFakeFetch(answer);
    localStorage.setItem(KEY, JSON.stringify([server('a/b c'), server('other')]));
    await client.setMcpServerEnabled('a/b c', false);
    expect(cached()).toEqual([server('a/b c', 'a/b c', { enabled: false }), server('other')]);
    await client.removeMcpServer('a/b c');
    expect(cached()).toEqual([server('other')]);
    expect(net.requests.map((r) => [r.method, r.url, r.body])).toEqual([
      ['PATCH', 'http://127.0.0.1:3199/servers/a%2Fb%20c', '{"enabled":false}'],
      ['DELETE', 'http://127.0.0.1:3199/servers/a%2Fb%20c', undefined],
    ]);
  });
});
