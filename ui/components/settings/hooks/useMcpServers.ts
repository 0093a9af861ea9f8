// State and actions of the MCP Tools tab: the installed servers, the custom
// server form, the catalogue installs. Every change reloads the list and
// tells the workbench, which pushes the new tools to the backend session.

import { useState } from 'react';
import { EMPTY_CUSTOM_SERVER_FORM, ESSENTIALS_PACK, isPresetInstalled } from '@/lib/bridge/catalogue';
import { addMcpServer, listMcpServers, removeMcpServer, setMcpServerEnabled } from '@/lib/bridge/client';
import { bridgeUnavailableReason } from '@/lib/bridge/transport';
import { messageUnlessNative } from '@/lib/errors';
import type { CustomServerForm, McpServer, McpServerPreset } from '@/lib/types';
import { customServerConfig, presetConfig } from '@/components/settings/settings-model';

export function useMcpServers(onContextChanged: () => void) {
  const [servers, setServers] = useState<McpServer[]>([]);
  const [serversLoading, setServersLoading] = useState(false);
  // Why the bridge cannot be used (another program holds its port), as the host says it.
  const [bridgeNotice, setBridgeNotice] = useState<string | null>(null);
  const [customServerForm, setCustomServerForm] = useState<CustomServerForm>(EMPTY_CUSTOM_SERVER_FORM);
  const [addingServer, setAddingServer] = useState(false);
  const [serverError, setServerError] = useState<string | null>(null);
  const [installingPresetId, setInstallingPresetId] = useState<string | null>(null);
  const [installingEssentials, setInstallingEssentials] = useState(false);

  const reloadServers = async () => {
    setServersLoading(true);
    try {
      const [list, notice] = await Promise.all([listMcpServers(), bridgeUnavailableReason()]);
      setServers(list);
      setBridgeNotice(notice);
    } finally {
      setServersLoading(false);
    }
  };

  const addCustomServer = async () => {
    const config = customServerConfig(customServerForm);
    if (!config) return;
    setServerError(null);
    setAddingServer(true);
    try {
      await addMcpServer(config);
      setCustomServerForm(EMPTY_CUSTOM_SERVER_FORM);
      await reloadServers();
      onContextChanged();
    } catch (err) {
      setServerError(messageUnlessNative(err, 'Failed to add server'));
    } finally {
      setAddingServer(false);
    }
  };

  const removeServer = async (id: string) => {
    await removeMcpServer(id);
    await reloadServers();
    onContextChanged();
  };

  const setServerEnabled = async (id: string, enabled: boolean) => {
    await setMcpServerEnabled(id, enabled);
    await reloadServers();
    onContextChanged();
  };

  const installPreset = async (preset: McpServerPreset) => {
    setServerError(null);
    setInstallingPresetId(preset.id);
    try {
      await addMcpServer(presetConfig(preset));
      await reloadServers();
      onContextChanged();
    } catch (err) {
      setServerError(messageUnlessNative(err, `Failed to add ${preset.name}`));
    } finally {
      setInstallingPresetId(null);
    }
  };

  const installEssentialsPack = async () => {
    setServerError(null);
    setInstallingEssentials(true);
    // The list as it was when the pack started: what it adds meanwhile is not in it.
    const installed = servers;
    try {
      for (const preset of ESSENTIALS_PACK) {
        if (isPresetInstalled(preset, installed)) continue;
        try {
          await addMcpServer(presetConfig(preset));
        } catch (err) {
          console.warn(`Failed installing ${preset.name}:`, err);
        }
      }
      await reloadServers();
      onContextChanged();
    } catch (err) {
      setServerError(messageUnlessNative(err, 'Failed to install recommended pack'));
    } finally {
      setInstallingEssentials(false);
    }
  };

  return {
    servers,
    serversLoading,
    bridgeNotice,
    reloadServers,
    installEssentialsPack,
    installingEssentials,
    installPreset,
    installingPresetId,
    setServerEnabled,
    removeServer,
    customServerForm,
    setCustomServerForm,
    addCustomServer,
    addingServer,
    serverError,
    setServerError,
  };
}
