'use client';

// The settings view: covers the window below the title bar, with a column of
// tabs on the left and the active tab's view on the right. The frame holds the
// state of every view and the actions they call; the views only render it.

import { useEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { ArrowLeft, Blocks, Gauge, Globe, Plug, Settings } from 'lucide-react';
import { joinClassNames } from '@/lib/cn';
import { fetchQuota, type UsageQuota } from '@/lib/backend-client';
import {
  fetchBackendNodes,
  getBackendSummary,
  pingBackendNode,
  withNodeLatency,
  nodeKey,
  type BackendNode,
  type BackendSummary,
} from '@/lib/backend-nodes';
import { loadIdeSession } from '@/lib/ide-session';
import { initials } from '@/lib/usage-format';
import { EMPTY_CUSTOM_SERVER_FORM, MCP_SERVER_PRESETS } from '@/lib/bridge/catalogue';
import { addMcpServer, listMcpServers, removeMcpServer, setMcpServerEnabled } from '@/lib/bridge/client';
import { errorObjectMessage } from '@/lib/errors';
import { SKILLS_CHANGED_EVENT, importSkillFromUrl, loadSkills, saveSkills } from '@/lib/skills/store';
import type { CustomServerForm, McpServer, McpServerPreset, Skill } from '@/lib/types';
import { GeneralTab } from '@/components/settings/GeneralTab';
import { ServerRegionsTab } from '@/components/settings/ServerRegionsTab';
import { UsageLimitsTab } from '@/components/settings/UsageLimitsTab';
import { McpToolsTab } from '@/components/settings/McpToolsTab';
import { SkillsRulesTab } from '@/components/settings/SkillsRulesTab';
import { SkillDetailOverlay } from '@/components/settings/SkillDetailOverlay';
import {
  activeSkillsBadge,
  customServerConfig,
  displayQuotaOf,
  planLine,
  presetConfig,
  type SettingsTabId,
} from '@/components/settings/settings-model';

export type { SettingsTabId };

export type SettingsDialogProps = {
  open: boolean;
  initialTab?: SettingsTabId;
  onClose: () => void;
  onServersChanged: () => void;
  email?: string;
  plan?: string;
  token: string;
};

type TabDef = {
  id: SettingsTabId;
  label: string;
  icon: ComponentType<{ size?: number; className?: string }>;
  tint: string;
};

export const SETTINGS_TABS: readonly TabDef[] = [
  { id: 'general', label: 'General', icon: Settings, tint: 'text-[var(--accent)]' },
  { id: 'servers', label: 'Server & Regions', icon: Globe, tint: 'text-[var(--accent)]' },
  { id: 'usage', label: 'Usage & Limits', icon: Gauge, tint: 'text-white' },
  { id: 'skills', label: 'Skills & Rules', icon: Blocks, tint: 'text-white' },
  { id: 'mcp', label: 'MCP Tools', icon: Plug, tint: 'text-[var(--accent)]' },
];

export function SettingsDialog({
  open,
  initialTab,
  onClose,
  onServersChanged,
  email,
  plan,
  token,
}: SettingsDialogProps) {
  const [activeTab, setActiveTab] = useState<SettingsTabId>(initialTab ?? 'general');
  const [servers, setServers] = useState<McpServer[]>([]);
  const [serversLoading, setServersLoading] = useState(false);
  const [customServerForm, setCustomServerForm] = useState<CustomServerForm>(EMPTY_CUSTOM_SERVER_FORM);
  const [addingServer, setAddingServer] = useState(false);
  const [serverError, setServerError] = useState<string | null>(null);
  const [installingPresetId, setInstallingPresetId] = useState<string | null>(null);
  const [installingEssentials, setInstallingEssentials] = useState(false);
  const [nodes, setNodes] = useState<BackendNode[]>([]);
  const [nodesLoading, setNodesLoading] = useState(false);
  const [backendSummary, setBackendSummary] = useState<BackendSummary>(() => getBackendSummary());
  const [pingingNodeId, setPingingNodeId] = useState<string | null>(null);
  const [pingingAll, setPingingAll] = useState(false);
  const [skills, setSkills] = useState<Skill[]>([]);
  const [skillUrl, setSkillUrl] = useState('');
  const [installingSkill, setInstallingSkill] = useState(false);
  const [skillError, setSkillError] = useState<string | null>(null);
  const [detailSkill, setDetailSkill] = useState<Skill | null>(null);
  const [liveQuota, setLiveQuota] = useState<UsageQuota | null>(null);

  // --- actions -----------------------------------------------------------

  const reloadServers = async () => {
    setServersLoading(true);
    try {
      setServers(await listMcpServers());
    } finally {
      setServersLoading(false);
    }
  };

  const reloadNodes = async () => {
    setNodesLoading(true);
    try {
      const { nodes: fetched } = await fetchBackendNodes();
      setNodes(fetched);
    } finally {
      setNodesLoading(false);
    }
  };

  const installSkill = async () => {
    if (skillUrl.trim() === '') return;
    setSkillError(null);
    setInstallingSkill(true);
    try {
      await importSkillFromUrl(skillUrl);
      setSkillUrl('');
      setSkills(loadSkills());
      onServersChanged();
    } catch (err) {
      setSkillError(errorObjectMessage(err, 'Failed to install skill'));
    } finally {
      setInstallingSkill(false);
    }
  };

  const toggleSkill = (id: string) => {
    // From the store, not the state: another view may have changed it.
    const next = loadSkills().map((s) => (s.id === id ? { ...s, enabled: !s.enabled } : s));
    saveSkills(next);
    setSkills(next);
    onServersChanged();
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
      onServersChanged();
    } catch (err) {
      setServerError(errorObjectMessage(err, 'Failed to add server'));
    } finally {
      setAddingServer(false);
    }
  };

  const removeServer = async (id: string) => {
    await removeMcpServer(id);
    await reloadServers();
    onServersChanged();
  };

  const setServerEnabled = async (id: string, enabled: boolean) => {
    await setMcpServerEnabled(id, enabled);
    await reloadServers();
    onServersChanged();
  };

  const installPreset = async (preset: McpServerPreset) => {
    setServerError(null);
    setInstallingPresetId(preset.id);
    try {
      await addMcpServer(presetConfig(preset));
      await reloadServers();
      onServersChanged();
    } catch (err) {
      setServerError(errorObjectMessage(err, `Failed to add ${preset.name}`));
    } finally {
      setInstallingPresetId(null);
    }
  };

  const installEssentialsPack = async () => {
    setServerError(null);
    setInstallingEssentials(true);
    const installed = new Set(servers.map((s) => s.name.toLowerCase()));
    try {
      for (const preset of MCP_SERVER_PRESETS) {
        if (!preset.popular || installed.has(preset.name.toLowerCase())) continue;
        try {
          await addMcpServer(presetConfig(preset));
        } catch (err) {
          console.warn(`Failed installing ${preset.name}:`, err);
        }
      }
      await reloadServers();
      onServersChanged();
    } catch (err) {
      setServerError(errorObjectMessage(err, 'Failed to install recommended pack'));
    } finally {
      setInstallingEssentials(false);
    }
  };

  const pingNode = async (node: BackendNode) => {
    setPingingNodeId(nodeKey(node));
    try {
      const result = await pingBackendNode(node.url);
      setNodes((current) => withNodeLatency(current, node, result.latency));
    } finally {
      setPingingNodeId(null);
    }
  };

  const pingAllNodes = async () => {
    setPingingAll(true);
    const list = nodes;
    try {
      const results = await Promise.all(list.map((n) => pingBackendNode(n.url)));
      setNodes(list.map((n, i) => ({ ...n, latency: results[i].latency })));
    } finally {
      setPingingAll(false);
    }
  };

  // --- effects -----------------------------------------------------------

  // Opening, and a new tab request while open: show the requested tab and
  // read everything afresh. A repeated request for the same tab changes
  // nothing, so a user who moved to another tab stays there.
  // biome-ignore lint/correctness/useExhaustiveDependencies: the actions only set state, so the ones of this render serve
  useEffect(() => {
    if (!open) return;
    if (initialTab) setActiveTab(initialTab);
    setServerError(null);
    setSkillError(null);
    setBackendSummary(getBackendSummary());
    void reloadServers().catch(() => undefined);
    void reloadNodes().catch(() => undefined);
    setSkills(loadSkills());
  }, [open, initialTab]);

  // The live quota, fetched at opening and at every tab switch. A fetch that a
  // newer one superseded is dropped; a failed one leaves the last quota shown.
  // biome-ignore lint/correctness/useExhaustiveDependencies: a tab switch is what asks for a fresh quota
  useEffect(() => {
    if (!open) return;
    let current = true;
    void (async () => {
      try {
        const sessionToken = token || (await loadIdeSession())?.token;
        if (!sessionToken) return;
        const quota = await fetchQuota(sessionToken);
        if (quota && current) setLiveQuota(quota);
      } catch (err) {
        console.warn('Could not fetch live quota:', err);
      }
    })();
    return () => {
      current = false;
    };
  }, [open, token, activeTab]);

  // Skills changed elsewhere (the chat panel, another view): follow them, also while hidden.
  useEffect(() => {
    const onSkillsChanged = () => setSkills(loadSkills());
    window.addEventListener(SKILLS_CHANGED_EVENT, onSkillsChanged);
    return () => window.removeEventListener(SKILLS_CHANGED_EVENT, onSkillsChanged);
  }, []);

  const escapeState = useRef({ detailSkill, onClose });
  escapeState.current = { detailSkill, onClose };
  useEffect(() => {
    if (!open) return;
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      if (escapeState.current.detailSkill) setDetailSkill(null);
      else escapeState.current.onClose();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [open]);

  if (!open) return null;

  const displayQuota = displayQuotaOf(liveQuota, plan, Date.now());

  let view: ReactNode;
  switch (activeTab) {
    case 'general':
      view = <GeneralTab email={email} plan={plan} />;
      break;
    case 'servers':
      view = (
        <ServerRegionsTab
          backendSummary={backendSummary}
          setBackendSummary={setBackendSummary}
          nodes={nodes}
          nodesLoading={nodesLoading}
          pingingNodeId={pingingNodeId}
          pingingAll={pingingAll}
          pingNode={pingNode}
          pingAllNodes={pingAllNodes}
        />
      );
      break;
    case 'usage':
      view = <UsageLimitsTab displayQuota={displayQuota} />;
      break;
    case 'skills':
      view = (
        <SkillsRulesTab
          skills={skills}
          setSkills={setSkills}
          skillUrl={skillUrl}
          setSkillUrl={setSkillUrl}
          installSkill={installSkill}
          installingSkill={installingSkill}
          skillError={skillError}
          toggleSkill={toggleSkill}
          setDetailSkill={setDetailSkill}
          onServersChanged={onServersChanged}
        />
      );
      break;
    case 'mcp':
      view = (
        <McpToolsTab
          servers={servers}
          serversLoading={serversLoading}
          reloadServers={reloadServers}
          installEssentialsPack={installEssentialsPack}
          installingEssentials={installingEssentials}
          installPreset={installPreset}
          installingPresetId={installingPresetId}
          setServerEnabled={setServerEnabled}
          removeServer={removeServer}
          customServerForm={customServerForm}
          setCustomServerForm={setCustomServerForm}
          addCustomServer={addCustomServer}
          addingServer={addingServer}
          serverError={serverError}
        />
      );
      break;
  }

  return (
    <div
      role="dialog"
      aria-label="Settings"
      className="fixed inset-x-0 top-[36px] bottom-0 z-40 flex bg-[#121213] text-[#f4f4f5]"
    >
      <nav className="flex w-[250px] shrink-0 flex-col border-r border-[var(--border)] bg-[#141415]">
        <div className="p-3">
          <button
            type="button"
            onClick={onClose}
            className="flex w-full items-center gap-2 rounded-md px-2.5 py-2 text-[13px] text-[var(--text-muted)] hover:bg-white/5 hover:text-[var(--text)]"
          >
            <ArrowLeft size={14} />
            Back to editor
          </button>
        </div>
        <div className="flex flex-col gap-0.5 px-3">
          {SETTINGS_TABS.map((tab) => {
            const active = tab.id === activeTab;
            const Icon = tab.icon;
            return (
              <button
                key={tab.id}
                type="button"
                aria-current={active ? 'page' : undefined}
                onClick={() => setActiveTab(tab.id)}
                className={joinClassNames(
                  'flex w-full items-center gap-2.5 rounded-md px-2.5 py-2 text-left text-[13px]',
                  active
                    ? 'bg-[var(--accent)]/14 text-[var(--text)]'
                    : 'text-[var(--text-muted)] hover:bg-white/5 hover:text-[var(--text)]',
                )}
              >
                <Icon size={15} className={active ? tab.tint : undefined} />
                <span className="flex-1">{tab.label}</span>
                {tab.id === 'skills' && (
                  <span
                    data-testid="skills-badge"
                    className="rounded-full bg-white/8 px-1.5 py-px text-[10px] text-[var(--text-muted)]"
                  >
                    {activeSkillsBadge(skills)}
                  </span>
                )}
              </button>
            );
          })}
        </div>
        <div className="mt-auto flex items-center gap-2.5 border-t border-[var(--border)] p-4">
          <div className="flex h-8 w-8 shrink-0 items-center justify-center rounded-full bg-[var(--accent)]/15 text-[11px] font-semibold text-[var(--accent)]">
            {initials(email)}
          </div>
          <div className="min-w-0">
            <div className="truncate font-mono text-[12px]">{email || 'Account'}</div>
            <div className="text-[10px] tracking-wider text-[var(--text-dim)] uppercase">{planLine(plan)}</div>
          </div>
        </div>
      </nav>
      <div className="min-w-0 flex-1 overflow-y-auto px-10 py-8">
        <div className="mx-auto flex max-w-[640px] flex-col gap-6">{view}</div>
      </div>
      {detailSkill && (
        <SkillDetailOverlay detailSkill={detailSkill} setDetailSkill={setDetailSkill} toggleSkill={toggleSkill} />
      )}
    </div>
  );
}

export default SettingsDialog;
