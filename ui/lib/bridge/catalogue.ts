// The MCP servers the settings offer to install in one click, and the custom
// form's empty state.

import type { CustomServerForm, McpServer, McpServerPreset } from '@/lib/types';

const PACKAGE_SCOPE = '@modelcontextprotocol';

/**
 * What the Filesystem server is given to serve: every drive on Windows, the
 * root elsewhere (the server refuses drive letters it cannot find and exits).
 */
export function filesystemRoots(userAgent: string): string[] {
  return /windows/i.test(userAgent) ? ['C:\\', 'D:\\', 'E:\\', 'F:\\'] : ['/'];
}

function npxPreset(
  fields: Omit<McpServerPreset, 'kind' | 'command' | 'args' | 'url'>,
  pkg: string,
  extraArgs: string[] = [],
): McpServerPreset {
  return { ...fields, kind: 'stdio', command: 'npx', args: ['-y', `${PACKAGE_SCOPE}/${pkg}`, ...extraArgs] };
}

/** The catalogue for a platform, in the order the tab shows it. */
export function presetsFor(userAgent: string): McpServerPreset[] {
  return [
    npxPreset(
      {
        id: 'filesystem',
        name: 'Filesystem',
        icon: '📁',
        tag: 'Official MCP',
        description: 'Full disk & workspace file access: read, write, edit, grep, and directory inspection.',
        popular: true,
      },
      'server-filesystem',
      filesystemRoots(userAgent),
    ),
    npxPreset(
      {
        id: 'fetch',
        name: 'Web Fetch & Reader',
        icon: '🌐',
        tag: 'Official MCP',
        description: 'Fetches web URLs, scrapes HTML to clean markdown, and retrieves developer documentation.',
        popular: true,
      },
      'server-fetch',
    ),
    npxPreset(
      {
        id: 'memory',
        name: 'Memory Knowledge Graph',
        icon: '🧠',
        tag: 'Official MCP',
        description: 'Persistent cross-session knowledge graph for user preferences, project context, and facts.',
        popular: true,
      },
      'server-memory',
    ),
    npxPreset(
      {
        id: 'brave-search',
        name: 'Brave Search',
        icon: '🔍',
        tag: 'Search',
        description: 'Real-time internet search and query engine for latest technical docs and libraries.',
      },
      'server-brave-search',
    ),
    npxPreset(
      {
        id: 'github',
        name: 'GitHub Integration',
        icon: '🐙',
        tag: 'Developer',
        description: 'Interact with GitHub repos, search commits, browse pull requests, and manage issues.',
      },
      'server-github',
    ),
    npxPreset(
      {
        id: 'sqlite',
        name: 'SQLite Database',
        icon: '🗄️',
        tag: 'Database',
        description: 'Inspect local SQLite databases, read table schemas, and execute raw SQL queries.',
      },
      'server-sqlite',
    ),
    npxPreset(
      {
        id: 'postgres',
        name: 'PostgreSQL Database',
        icon: '🐘',
        tag: 'Database',
        description: 'Connect to Postgres instances to query data, inspect tables, and analyze database structures.',
      },
      'server-postgres',
      ['postgresql://localhost/mydb'],
    ),
    npxPreset(
      {
        id: 'puppeteer',
        name: 'Browser & Puppeteer',
        icon: '🎭',
        tag: 'Browser',
        description: 'Headless Chrome automation for dynamic web rendering, testing, and UI screenshots.',
      },
      'server-puppeteer',
    ),
    {
      id: 'roblox',
      name: 'Roblox Studio Bridge',
      icon: '🎮',
      tag: 'Roblox',
      description: 'Live connection to Roblox Studio for luau scripts, place inspection, and object hierarchy.',
      kind: 'http',
      url: 'http://127.0.0.1:3000/sse',
    },
  ];
}

export const MCP_SERVER_PRESETS: readonly McpServerPreset[] = presetsFor(
  typeof navigator === 'undefined' ? '' : navigator.userAgent,
);

/** The "Recommended Essentials Pack": the popular presets, in catalogue order. */
export const ESSENTIALS_PACK: readonly McpServerPreset[] = MCP_SERVER_PRESETS.filter((p) => p.popular === true);

/** A preset is installed when some server carries its name, whatever the letter case. */
export function isPresetInstalled(
  preset: Pick<McpServerPreset, 'name'>,
  servers: readonly Pick<McpServer, 'name'>[],
): boolean {
  const name = preset.name.toLowerCase();
  return servers.some((s) => typeof s.name === 'string' && s.name.toLowerCase() === name);
}

/** The card's footer: the program and its package, or the address. */
export function presetFooter(preset: McpServerPreset): string {
  if (preset.command) return `${preset.command} ${preset.args?.[1] ?? ''}`.trimEnd();
  return preset.url ?? '';
}

export const EMPTY_CUSTOM_SERVER_FORM: CustomServerForm = {
  name: '',
  kind: 'stdio',
  command: 'npx',
  args: '',
  url: '',
};
