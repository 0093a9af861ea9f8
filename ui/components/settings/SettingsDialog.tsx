'use client';

// The settings view: covers the window below the title bar, with a column of
// tabs on the left and the active tab's view on the right. The state of every
// view and the actions they call live in hooks/, one per tab concern; the
// views only render it.

import { useEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { ArrowLeft, Blocks, Gauge, Globe, Plug, Settings } from 'lucide-react';
import { getBackendSummary } from '@/lib/backend-nodes';
import { joinClassNames } from '@/lib/cn';
import { loadSkills } from '@/lib/skills/store';
import { initials } from '@/lib/usage-format';
import { GeneralTab } from '@/components/settings/GeneralTab';
import { McpToolsTab } from '@/components/settings/McpToolsTab';
import { ServerRegionsTab } from '@/components/settings/ServerRegionsTab';
import { SkillDetailOverlay } from '@/components/settings/SkillDetailOverlay';
import { SkillsRulesTab } from '@/components/settings/SkillsRulesTab';
import { UsageLimitsTab } from '@/components/settings/UsageLimitsTab';
import { useBackendNodes } from '@/components/settings/hooks/useBackendNodes';
import { useLiveQuota } from '@/components/settings/hooks/useLiveQuota';
import { useMcpServers } from '@/components/settings/hooks/useMcpServers';
import { useSkills } from '@/components/settings/hooks/useSkills';
import { activeSkillsBadge, displayQuotaOf, planLine, type SettingsTabId } from '@/components/settings/settings-model';

export type { SettingsTabId };

export type SettingsDialogProps = {
  open: boolean;
  initialTab?: SettingsTabId;
  onClose: () => void;
  /** The MCP servers or the skills changed: the session's tools and skills are sent again. */
  onContextChanged: () => void;
  /** The backend choice changed (the title bar's chip names it). */
  onBackendChanged?: () => void;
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
  onContextChanged,
  onBackendChanged,
  email,
  plan,
  token,
}: SettingsDialogProps) {
  const [activeTab, setActiveTab] = useState<SettingsTabId>(initialTab ?? 'general');
  const mcp = useMcpServers(onContextChanged);
  const regions = useBackendNodes();
  const skillsTab = useSkills(onContextChanged);
  const { skills, setSkills, setSkillError, setSkillRefusal, detailSkill, setDetailSkill, toggleSkill } = skillsTab;
  const { setServerError, reloadServers } = mcp;
  const { setBackendSummary, reloadNodes } = regions;

  // Opening, and a new tab request while open, show the requested tab. It is
  // set while this render runs, so the view's first frame already shows it (an
  // effect would set it after a frame of the tab shown before). A repeated
  // request for the same tab changes nothing, so a user who moved to another
  // tab stays there.
  const [request, setRequest] = useState({ open, initialTab });
  if (request.open !== open || request.initialTab !== initialTab) {
    setRequest({ open, initialTab });
    if (open && initialTab) setActiveTab(initialTab);
  }

  // Opening, and a new tab request while open: read everything afresh.
  // biome-ignore lint/correctness/useExhaustiveDependencies: the actions only set state, so the ones of this render serve
  useEffect(() => {
    if (!open) return;
    setServerError(null);
    setSkillError(null);
    setSkillRefusal(null);
    setBackendSummary(getBackendSummary());
    void reloadServers().catch(() => undefined);
    void reloadNodes().catch(() => undefined);
    setSkills(loadSkills());
  }, [open, initialTab]);

  const liveQuota = useLiveQuota(open, token, activeTab);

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
  }, [open, setDetailSkill]);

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
          backendSummary={regions.backendSummary}
          setBackendSummary={(summary) => {
            regions.setBackendSummary(summary);
            onBackendChanged?.();
          }}
          nodes={regions.nodes}
          nodesLoading={regions.nodesLoading}
          pingingNodeId={regions.pingingNodeId}
          pingingAll={regions.pingingAll}
          pingNode={regions.pingNode}
          pingAllNodes={regions.pingAllNodes}
        />
      );
      break;
    case 'usage':
      view = <UsageLimitsTab displayQuota={displayQuota} />;
      break;
    case 'skills':
      view = (
        <SkillsRulesTab
          skills={skillsTab.skills}
          setSkills={skillsTab.setSkills}
          skillUrl={skillsTab.skillUrl}
          setSkillUrl={skillsTab.setSkillUrl}
          installSkill={skillsTab.installSkill}
          installingSkill={skillsTab.installingSkill}
          skillError={skillsTab.skillError}
          skillRefusal={skillsTab.skillRefusal}
          toggleSkill={skillsTab.toggleSkill}
          setDetailSkill={skillsTab.setDetailSkill}
          onContextChanged={onContextChanged}
        />
      );
      break;
    case 'mcp':
      view = (
        <McpToolsTab
          servers={mcp.servers}
          serversLoading={mcp.serversLoading}
          bridgeNotice={mcp.bridgeNotice}
          reloadServers={mcp.reloadServers}
          installEssentialsPack={mcp.installEssentialsPack}
          installingEssentials={mcp.installingEssentials}
          installPreset={mcp.installPreset}
          installingPresetId={mcp.installingPresetId}
          setServerEnabled={mcp.setServerEnabled}
          removeServer={mcp.removeServer}
          customServerForm={mcp.customServerForm}
          setCustomServerForm={mcp.setCustomServerForm}
          addCustomServer={mcp.addCustomServer}
          addingServer={mcp.addingServer}
          serverError={mcp.serverError}
        />
      );
      break;
  }

  return (
    <div
      role="dialog"
      aria-label="Settings"
      className="fixed inset-x-0 top-[36px] bottom-0 z-40 flex bg-[var(--bg)] text-[var(--text)]"
    >
      <nav className="flex w-[250px] shrink-0 flex-col border-r border-[var(--border)] bg-[var(--bg-sidebar)]">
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
        <SkillDetailOverlay
          detailSkill={detailSkill}
          setDetailSkill={setDetailSkill}
          toggleSkill={toggleSkill}
          refusal={skillsTab.skillRefusal?.id === detailSkill.id ? skillsTab.skillRefusal.reason : null}
        />
      )}
    </div>
  );
}

export default SettingsDialog;
