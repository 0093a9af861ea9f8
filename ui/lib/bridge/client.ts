// pending: stand-in for the MCP bridge client; same names and types, bodies replaced when the client lands.

import type { McpServer, McpServerConfig, ToolDescriptor } from '@/lib/types';

const NOT_AVAILABLE = 'MCP bridge client not available in this build yet';

/** Never rejects. */
export async function fetchAvailableTools(): Promise<ToolDescriptor[]> {
  return [];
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
