// Stand-ins for the agent-tool, MCP-bridge and skill functions of the page.
// Each has the exact name and type of the function it stands for; the real
// modules (bridge client, tool executor, MCP catalogue, skills) replace this
// file. `resolveWorkspacePath` is pure and already behaves as the tool
// executor's does, since the workbench matches written files with it.

export type ToolDescriptor = {
  name: string;
  description: string;
  inputSchema: Record<string, unknown>;
  serverId: string;
  serverName: string;
};

export type McpServer = {
  id: string;
  name: string;
  type: 'stdio' | 'http';
  command: string;
  args: string[];
  url: string;
  enabled: boolean;
  running: boolean;
  toolCount: number;
};

export type McpServerConfig = {
  name: string;
  type: 'stdio' | 'http';
  command?: string;
  args?: string[];
  url?: string;
};

export type McpServerPreset = {
  id: string;
  name: string;
  icon: string;
  tag: string;
  description: string;
  kind: 'stdio' | 'http';
  command: string;
  args: string[];
  url: string;
  popular?: boolean;
};

export type CustomServerForm = {
  name: string;
  kind: 'stdio' | 'http';
  command: string;
  args: string;
  url: string;
};

export type Skill = {
  id: string;
  name: string;
  description: string;
  version: string;
  author: string;
  sourceUrl: string;
  enabled: boolean;
  isBuiltin: boolean;
  category: string;
  icon: string;
  promptContent: string;
};

const NOT_AVAILABLE = 'MCP bridge client not available in this build yet';

/** Never rejects. */
export async function fetchAvailableTools(): Promise<ToolDescriptor[]> {
  return [];
}

/** Synchronous; empty while no skill is enabled. */
export function buildSkillsPrompt(_skills?: Skill[]): string {
  return '';
}

/** Never rejects. */
export async function listMcpServers(): Promise<McpServer[]> {
  return [];
}

export async function addMcpServer(_config: McpServerConfig): Promise<McpServer> {
  throw new Error(NOT_AVAILABLE);
}

/** Never rejects. */
export async function removeMcpServer(_id: string): Promise<void> {}

/** Never rejects. */
export async function setMcpServerEnabled(_id: string, _enabled: boolean): Promise<void> {}

/** Never throws. */
export function loadSkills(): Skill[] {
  return [];
}

export function saveSkills(_skills: Skill[]): void {}

export async function importSkillFromUrl(_url: string): Promise<Skill> {
  throw new Error(NOT_AVAILABLE);
}

export const MCP_SERVER_PRESETS: McpServerPreset[] = [];

export const EMPTY_CUSTOM_SERVER_FORM: CustomServerForm = {
  name: '',
  kind: 'stdio',
  command: 'npx',
  args: '',
  url: '',
};

/** Places a tool's path under the workspace root; absolute paths stay as they are. */
export function resolveWorkspacePath(path: string, root: string): string {
  if (!path) return path;
  let p = path.trim();
  if (p.startsWith('"') || p.startsWith("'")) p = p.slice(1);
  if (p.endsWith('"') || p.endsWith("'")) p = p.slice(0, -1);
  const absolute = /^[A-Za-z]:[\\/]/.test(p) || p.startsWith('/') || p.startsWith('\\');
  if (absolute || !root) return p;
  const sep = root.includes('\\') && !root.includes('/') ? '\\' : '/';
  // Drop leading separators and "." / ".." segments; ".env" keeps its dot.
  for (;;) {
    const m = /^(?:[\\/]+|\.\.?(?=[\\/]|$))/.exec(p);
    if (!m) break;
    p = p.slice(m[0].length);
  }
  return root.endsWith('/') || root.endsWith('\\') ? root + p : root + sep + p;
}
