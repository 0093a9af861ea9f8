// The page's client of the local MCP bridge: the tool list offered to the
// model (the bridge's, or the five built-in tools the page serves itself) and
// the user's MCP servers, managed through the bridge with a local cache in
// browser storage that stands in whenever the bridge gives no list.

import builtinTools from '@/lib/builtin-tools.json';
import type { McpServer, McpServerConfig, ToolDescriptor } from '@/lib/types';
import { bridgeFetch, errorTextOf, jsonRequest, withDeadline } from './transport';

/** The five built-in descriptors, shared with the bridge (one JSON file). */
export const BUILTIN_TOOLS: ToolDescriptor[] = builtinTools;

const TOOLS_LIMIT_MS = 2000;

/**
 * The bridge's tool list, or `BUILTIN_TOOLS` on any other outcome (no host,
 * refused token, bad answer, an empty list, 2 s passed). Never fails, never
 * gives an empty list, logs nothing.
 */
export async function fetchAvailableTools(): Promise<ToolDescriptor[]> {
  return withDeadline(
    TOOLS_LIMIT_MS,
    async (signal) => {
      const res = await bridgeFetch('/tools', { signal });
      if (!res.ok) return BUILTIN_TOOLS;
      const body: unknown = await res.json();
      const tools = body && typeof body === 'object' ? (body as { tools?: unknown }).tools : undefined;
      return Array.isArray(tools) && tools.length > 0 ? (tools as ToolDescriptor[]) : BUILTIN_TOOLS;
    },
    () => BUILTIN_TOOLS,
  );
}

// ---------------------------------------------------------------------------
// MCP servers.

export const SERVER_CACHE_KEY = 'vexal_mcp_servers_custom';
const SERVERS_LIMIT_MS = 1500;
const OFFLINE_WARNING = '[MCP Client] Bridge offline, saving server to local cache:';

/** The cached servers; an empty list when nothing usable is stored. */
export function readServerCache(): McpServer[] {
  try {
    const raw = localStorage.getItem(SERVER_CACHE_KEY);
    const list: unknown = raw ? JSON.parse(raw) : [];
    // Entries that are not records could not be shown or matched by id.
    return Array.isArray(list) ? list.filter((s) => s !== null && typeof s === 'object') : [];
  } catch {
    return [];
  }
}

/** Stores the cache; a storage failure is ignored. */
export function writeServerCache(list: McpServer[]): void {
  try {
    localStorage.setItem(SERVER_CACHE_KEY, JSON.stringify(list));
  } catch {
    // A full or disabled storage only loses the offline copy.
  }
}

/** A server's id from its name, by the rule the bridge uses too. */
export function serverIdFromName(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9_-]/g, '_');
}

function cacheRecord(record: McpServer, name: string): McpServer {
  const rest = readServerCache().filter((s) => s.id !== record.id && s.name !== name);
  writeServerCache([...rest, record]);
  return record;
}

function path(id: string): string {
  return `/servers/${encodeURIComponent(id)}`;
}

/** The servers to show: the bridge's non-empty list, else the cache. Never fails. */
export async function listMcpServers(): Promise<McpServer[]> {
  return withDeadline(
    SERVERS_LIMIT_MS,
    async (signal) => {
      const res = await bridgeFetch('/servers', { signal });
      if (!res.ok) return readServerCache();
      const body: unknown = await res.json();
      const servers = body && typeof body === 'object' ? (body as { servers?: unknown }).servers : undefined;
      return Array.isArray(servers) && servers.length > 0 ? (servers as McpServer[]) : readServerCache();
    },
    readServerCache,
  );
}

/**
 * Adds a server through the bridge and caches its record. When the bridge
 * cannot be reached (or answers with no usable record) a local record is
 * cached instead. A refusal by a reachable bridge (4xx with an error) is
 * the call's failure, so the user sees why instead of a server that will
 * never run.
 */
export async function addMcpServer(config: McpServerConfig): Promise<McpServer> {
  if (!config || typeof config.name !== 'string') throw new Error('An MCP server needs a name');
  const local: McpServer = {
    id: serverIdFromName(config.name),
    name: config.name,
    type: config.type || 'stdio',
    command: config.command ?? '',
    args: config.args ?? [],
    url: config.url ?? '',
    enabled: true,
    running: true,
    toolCount: 0,
  };
  let res: Response;
  try {
    res = await bridgeFetch('/servers', jsonRequest('POST', config));
  } catch (err) {
    console.warn(OFFLINE_WARNING, err);
    return cacheRecord(local, config.name);
  }
  if (res.ok) {
    try {
      const body: unknown = await res.json();
      const server = body && typeof body === 'object' ? (body as { server?: unknown }).server : undefined;
      if (!server || typeof server !== 'object' || typeof (server as McpServer).id !== 'string') {
        throw new Error('the bridge answered without a server record');
      }
      const record = server as McpServer;
      return cacheRecord(record, record.name);
    } catch (err) {
      console.warn(OFFLINE_WARNING, err);
      return cacheRecord(local, config.name);
    }
  }
  if (res.status >= 400 && res.status < 500) {
    const refusal = await errorTextOf(res);
    if (refusal) throw new Error(refusal);
  }
  return cacheRecord(local, config.name);
}

/** Removes a server from the bridge (outcome ignored) and from the cache. Never fails. */
export async function removeMcpServer(id: string): Promise<void> {
  try {
    await bridgeFetch(path(id), { method: 'DELETE' });
  } catch {
    // The cache is changed all the same.
  }
  writeServerCache(readServerCache().filter((s) => s.id !== id));
}

/** Switches a server on or off at the bridge (outcome ignored) and in the cache. Never fails. */
export async function setMcpServerEnabled(id: string, enabled: boolean): Promise<void> {
  try {
    await bridgeFetch(path(id), jsonRequest('PATCH', { enabled }));
  } catch {
    // The cache is changed all the same.
  }
  writeServerCache(readServerCache().map((s) => (s.id === id ? { ...s, enabled } : s)));
}
