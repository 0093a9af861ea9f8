'use client';

// pending: stand-in for the MCP Tools tab; same props, body replaced when the tab lands.
import type { Dispatch, SetStateAction } from 'react';
import type { CustomServerForm, McpServer, McpServerPreset } from '@/lib/types';

export type McpToolsTabProps = {
  servers: McpServer[];
  serversLoading: boolean;
  reloadServers: () => Promise<void>;
  installEssentialsPack: () => Promise<void>;
  installingEssentials: boolean;
  installPreset: (preset: McpServerPreset) => Promise<void>;
  installingPresetId: string | null;
  setServerEnabled: (id: string, enabled: boolean) => Promise<void>;
  removeServer: (id: string) => Promise<void>;
  customServerForm: CustomServerForm;
  setCustomServerForm: Dispatch<SetStateAction<CustomServerForm>>;
  addCustomServer: () => Promise<void>;
  addingServer: boolean;
  serverError: string | null;
};

export function McpToolsTab({ servers, serverError }: McpToolsTabProps) {
  return (
    <div className="flex flex-col gap-3">
      <h2 className="font-serif text-2xl">MCP Tools</h2>
      <p className="text-[13px] text-[var(--text-muted)]">MCP server management is not available in this build yet.</p>
      <p className="text-[13px] text-[var(--text-muted)]">{`${servers.length} servers`}</p>
      {serverError && <p className="text-[13px] text-rose-400">{serverError}</p>}
    </div>
  );
}

export default McpToolsTab;
