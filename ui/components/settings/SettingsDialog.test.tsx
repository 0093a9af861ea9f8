import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '@/test-support/deferred';
import type { UsageQuota } from '@/lib/backend-client';
import type { BackendNode, PingResult } from '@/lib/backend-nodes';
import type { McpServer, McpServerConfig, McpServerPreset, Skill } from '@/lib/types';

// --- fakes of the neighbouring modules -------------------------------------

const backend = vi.hoisted(() => ({
  fetchQuota: vi.fn<(token: string) => Promise<UsageQuota | null>>(),
  loadIdeSession: vi.fn<() => Promise<{ token: string; user: unknown } | null>>(),
  getBackendSummary: vi.fn(),
  fetchBackendNodes: vi.fn<() => Promise<{ nodes: BackendNode[]; defaultOrigin: string }>>(),
  pingBackendNode: vi.fn<(url: string) => Promise<PingResult>>(),
}));
vi.mock('@/lib/backend-client', () => ({ fetchQuota: backend.fetchQuota }));
vi.mock('@/lib/ide-session', () => ({ loadIdeSession: backend.loadIdeSession }));
vi.mock('@/lib/backend-nodes', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/lib/backend-nodes')>()),
  getBackendSummary: backend.getBackendSummary,
  fetchBackendNodes: backend.fetchBackendNodes,
  pingBackendNode: backend.pingBackendNode,
}));

const serversAndSkills = vi.hoisted(() => ({
  listMcpServers: vi.fn<() => Promise<McpServer[]>>(),
  addMcpServer: vi.fn<(config: McpServerConfig) => Promise<McpServer>>(),
  removeMcpServer: vi.fn<(id: string) => Promise<void>>(),
  setMcpServerEnabled: vi.fn<(id: string, enabled: boolean) => Promise<void>>(),
  loadSkills: vi.fn<() => Skill[]>(),
  saveSkills: vi.fn<(skills: Skill[]) => void>(),
  importSkillFromUrl: vi.fn<(url: string) => Promise<Skill>>(),
  skillsLimitReason: vi.fn<(list: readonly Skill[], skill: Skill) => string | null>(() => null),
  presets: [] as McpServerPreset[],
}));
vi.mock('@/lib/bridge/client', () => ({
  listMcpServers: serversAndSkills.listMcpServers,
  addMcpServer: serversAndSkills.addMcpServer,
  removeMcpServer: serversAndSkills.removeMcpServer,
  setMcpServerEnabled: serversAndSkills.setMcpServerEnabled,
}));
vi.mock('@/lib/skills/store', () => ({
  SKILLS_CHANGED_EVENT: 'vexal_skills_changed',
  loadSkills: serversAndSkills.loadSkills,
  saveSkills: serversAndSkills.saveSkills,
  importSkillFromUrl: serversAndSkills.importSkillFromUrl,
  skillsLimitReason: serversAndSkills.skillsLimitReason,
}));
vi.mock('@/lib/bridge/catalogue', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/lib/bridge/catalogue')>()),
  get MCP_SERVER_PRESETS() {
    return serversAndSkills.presets;
  },
  get ESSENTIALS_PACK() {
    return serversAndSkills.presets.filter((p) => p.popular);
  },
  EMPTY_CUSTOM_SERVER_FORM: { name: '', kind: 'stdio', command: 'npx', args: '', url: '' },
}));

// Views record the props of their latest render.
const views = vi.hoisted(() => {
  // biome-ignore lint/suspicious/noExplicitAny: each view has its own props; tests call them as they know them
  const props: Record<string, Record<string, any>> = {};
  const make = (name: string) => () => ({
    [name]: (p: Record<string, unknown>) => {
      props[name] = p;
      return <div data-testid={`view-${name}`} />;
    },
  });
  return { props, make };
});
vi.mock('@/components/settings/GeneralTab', views.make('GeneralTab'));
vi.mock('@/components/settings/ServerRegionsTab', views.make('ServerRegionsTab'));
vi.mock('@/components/settings/UsageLimitsTab', views.make('UsageLimitsTab'));
vi.mock('@/components/settings/McpToolsTab', views.make('McpToolsTab'));
vi.mock('@/components/settings/SkillsRulesTab', views.make('SkillsRulesTab'));
vi.mock('@/components/settings/SkillDetailOverlay', views.make('SkillDetailOverlay'));

import { SettingsDialog, type SettingsDialogProps } from './SettingsDialog';
import { customServerConfig, displayQuotaOf, effectivePlanOf, splitArgs } from './settings-model';

// --- fixtures ---------------------------------------------------------------

function skill(id: string, enabled: boolean): Skill {
  return {
    id,
    name: id,
    description: '',
    version: '1',
    author: '',
    sourceUrl: '',
    enabled,
    isBuiltin: true,
    category: 'workflow',
    icon: '',
    promptContent: '',
  };
}

function node(id: string, url: string): BackendNode {
  return { id, url, region: 'eu', label: id, status: 'working', lastChecked: null, latency: null };
}

function preset(id: string, name: string, popular?: boolean): McpServerPreset {
  return {
    id,
    name,
    icon: '',
    tag: '',
    description: '',
    kind: 'stdio',
    command: 'npx',
    args: ['-y', id],
    url: '',
    popular,
  };
}

function quota(plan: string): UsageQuota {
  const w = {
    used: 1,
    limit: 10,
    remaining: 9,
    unlimited: false,
    resetsAt: '2030-01-01T00:00:00.000Z',
    resetsInSeconds: 5,
  };
  return { plan, planLabel: plan, isAdmin: false, fiveHour: w, weekly: w };
}

const SUMMARY = { isAuto: true, url: 'http://127.0.0.1:8787', label: 'Auto (Edge)', region: 'auto' };

function renderDialog(overrides: Partial<SettingsDialogProps> = {}) {
  const props: SettingsDialogProps = {
    open: true,
    initialTab: 'general',
    onClose: vi.fn(),
    onContextChanged: vi.fn(),
    email: 'dev@vexal.dev',
    plan: 'pro',
    token: 'tok',
    ...overrides,
  };
  const view = render(<SettingsDialog {...props} />);
  const rerender = (more: Partial<SettingsDialogProps>) => {
    Object.assign(props, more);
    view.rerender(<SettingsDialog {...props} />);
  };
  return { props, rerender };
}

const activeTab = () => screen.getByRole('button', { current: 'page' }).textContent;
const tabButton = (label: string) => screen.getByRole('button', { name: new RegExp(`^${label}`) });
const settle = () => act(async () => {});

beforeEach(() => {
  for (const k of Object.keys(views.props)) delete views.props[k];
  backend.fetchQuota.mockReset().mockResolvedValue(null);
  backend.loadIdeSession.mockReset().mockResolvedValue(null);
  backend.getBackendSummary.mockReset().mockReturnValue(SUMMARY);
  backend.fetchBackendNodes.mockReset().mockResolvedValue({ nodes: [], defaultOrigin: '' });
  backend.pingBackendNode.mockReset().mockResolvedValue({ latency: 10, ok: true });
  serversAndSkills.listMcpServers.mockReset().mockResolvedValue([]);
  serversAndSkills.addMcpServer.mockReset().mockImplementation(async (c) => ({
    id: c.name,
    name: c.name,
    type: c.type,
    command: c.command ?? '',
    args: c.args ?? [],
    url: c.url ?? '',
    enabled: true,
    running: true,
    toolCount: 0,
  }));
  serversAndSkills.removeMcpServer.mockReset().mockResolvedValue();
  serversAndSkills.setMcpServerEnabled.mockReset().mockResolvedValue();
  serversAndSkills.loadSkills.mockReset().mockReturnValue([]);
  serversAndSkills.saveSkills.mockReset();
  serversAndSkills.importSkillFromUrl.mockReset();
  serversAndSkills.presets = [];
});

// --- tests ------------------------------------------------------------------

describe('opening and tabs', () => {
  it('draws nothing while closed and opens on the requested tab', async () => {
    const { rerender } = renderDialog({ open: false });
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender({ open: true, initialTab: 'skills' });
    expect(activeTab()).toContain('Skills & Rules');
    expect(screen.getByTestId('view-SkillsRulesTab')).toBeTruthy();
    await settle();
  });

  it('a new request switches an open view; the same request again does not', async () => {
    const { rerender } = renderDialog({ initialTab: 'general' });
    fireEvent.click(tabButton('MCP Tools'));
    expect(activeTab()).toBe('MCP Tools');
    rerender({ initialTab: 'general', email: 'other@vexal.dev' });
    expect(activeTab()).toBe('MCP Tools');
    rerender({ initialTab: 'skills' });
    expect(activeTab()).toContain('Skills & Rules');
    await settle();
  });

  it('reopening shows the tab requested last, not the one looked at last', async () => {
    const { rerender } = renderDialog({ initialTab: 'general' });
    fireEvent.click(tabButton('MCP Tools'));
    rerender({ open: false });
    rerender({ open: true });
    expect(activeTab()).toBe('General');
    await settle();
  });

  it('an opening draws the requested tab from its first frame, never the one shown before', async () => {
    const { rerender } = renderDialog({ initialTab: 'general' });
    rerender({ open: false });
    delete views.props.GeneralTab;
    rerender({ open: true, initialTab: 'skills' });
    expect(activeTab()).toContain('Skills & Rules');
    expect(views.props.GeneralTab).toBeUndefined();
    fireEvent.click(tabButton('Usage & Limits'));
    rerender({ open: false });
    delete views.props.UsageLimitsTab;
    rerender({ open: true });
    expect(views.props.UsageLimitsTab).toBeUndefined();
    await settle();
  });

  it('each opening reads servers, nodes, skills and the backend choice afresh', async () => {
    const { rerender } = renderDialog({ open: false });
    expect(serversAndSkills.listMcpServers).not.toHaveBeenCalled();
    backend.getBackendSummary.mockReturnValue({ ...SUMMARY, isAuto: false, label: 'EU' });
    backend.fetchBackendNodes.mockResolvedValue({ nodes: [node('a', 'https://a')], defaultOrigin: '' });
    rerender({ open: true, initialTab: 'servers' });
    await settle();
    expect(serversAndSkills.listMcpServers).toHaveBeenCalledTimes(1);
    expect(serversAndSkills.loadSkills).toHaveBeenCalled();
    expect(views.props.ServerRegionsTab.backendSummary.label).toBe('EU');
    expect(views.props.ServerRegionsTab.nodes).toHaveLength(1);
    expect(views.props.ServerRegionsTab.nodesLoading).toBe(false);
  });

  it('Escape closes the skill overlay first, then the view', async () => {
    const { props } = renderDialog({ initialTab: 'skills' });
    await settle();
    act(() => views.props.SkillsRulesTab.setDetailSkill(skill('ponytail', true)));
    expect(screen.getByTestId('view-SkillDetailOverlay')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByTestId('view-SkillDetailOverlay')).toBeNull();
    expect(props.onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('Escape does nothing while closed', () => {
    const { props } = renderDialog({ open: false });
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(props.onClose).not.toHaveBeenCalled();
  });

  it('"Back to editor" closes', async () => {
    const { props } = renderDialog();
    fireEvent.click(screen.getByText('Back to editor'));
    expect(props.onClose).toHaveBeenCalledTimes(1);
    await settle();
  });
});

describe('navigation column', () => {
  it('footer falls back to "AC", "Account" and "free plan"', async () => {
    renderDialog({ email: undefined, plan: undefined });
    expect(screen.getByText('AC')).toBeTruthy();
    expect(screen.getByText('Account')).toBeTruthy();
    expect(screen.getByText('free plan')).toBeTruthy();
    await settle();
  });

  it('footer shows the account', async () => {
    renderDialog({ email: 'dev@vexal.dev', plan: 'Team' });
    expect(screen.getByText('DE')).toBeTruthy();
    expect(screen.getByText('dev@vexal.dev')).toBeTruthy();
    expect(screen.getByText('Team plan')).toBeTruthy();
    await settle();
  });

  it('the skills badge follows "vexal_skills_changed", also while hidden', async () => {
    serversAndSkills.loadSkills.mockReturnValue([skill('a', true), skill('b', false)]);
    const { rerender } = renderDialog();
    await settle();
    expect(screen.getByTestId('skills-badge').textContent).toBe('1 Active');
    rerender({ open: false });
    serversAndSkills.loadSkills.mockReturnValue([skill('a', true), skill('b', true)]);
    const calls = serversAndSkills.loadSkills.mock.calls.length;
    act(() => void window.dispatchEvent(new Event('vexal_skills_changed')));
    expect(serversAndSkills.loadSkills.mock.calls.length).toBe(calls + 1);
    rerender({ open: true });
    expect(screen.getByTestId('skills-badge').textContent).toBe('2 Active');
    serversAndSkills.loadSkills.mockReturnValue([]);
    act(() => void window.dispatchEvent(new Event('vexal_skills_changed')));
    expect(screen.getByTestId('skills-badge').textContent).toBe('0 Active');
    await settle();
  });
});

describe('quota', () => {
  const NOW = Date.UTC(2030, 0, 1, 12, 0, 0);

  it.each([
    ['Team', 'Enterprise', null, null, true],
    ['ADMIN', 'Enterprise', null, null, true],
    ['enterprise', 'Enterprise', null, null, true],
    ['pro', 'Pro', 1_000_000, 6_000_000, false],
    ['Pro', 'Pro', 1_000_000, 6_000_000, false],
    ['basic', 'Free', 150_000, 600_000, false],
    [undefined, 'Free', 150_000, 600_000, false],
    ['', 'Free', 150_000, 600_000, false],
  ])('plan %j without a live quota: %s', (plan, label, fiveHour, weekly, unlimited) => {
    const q = displayQuotaOf(null, plan, NOW);
    expect(q.planLabel).toBe(label);
    expect(q.plan).toBe((plan || 'free').toLowerCase());
    expect(q.isAdmin).toBe(label === 'Enterprise');
    expect(q.fiveHour).toEqual({
      used: 0,
      limit: fiveHour,
      remaining: fiveHour,
      unlimited,
      resetsAt: '2030-01-01T17:00:00.000Z',
      resetsInSeconds: 18_000,
    });
    expect(q.weekly).toEqual({
      used: 0,
      limit: weekly,
      remaining: weekly,
      unlimited,
      resetsAt: '2030-01-08T12:00:00.000Z',
      resetsInSeconds: 604_800,
    });
  });

  it('the live quota wins, and its plan decides the effective plan', () => {
    const live = quota('Team');
    expect(displayQuotaOf(live, 'free', NOW)).toBe(live);
    expect(effectivePlanOf(live, 'free')).toBe('team');
    expect(effectivePlanOf({ ...live, plan: '' }, 'PRO')).toBe('pro');
  });

  it('is fetched at opening and at every tab switch; a later failure keeps the last one', async () => {
    backend.fetchQuota.mockResolvedValueOnce(quota('pro'));
    renderDialog({ initialTab: 'usage' });
    await waitFor(() => expect(views.props.UsageLimitsTab.displayQuota.plan).toBe('pro'));
    expect(backend.fetchQuota).toHaveBeenCalledWith('tok');
    backend.fetchQuota.mockResolvedValueOnce(null);
    fireEvent.click(tabButton('General'));
    await settle();
    fireEvent.click(tabButton('Usage & Limits'));
    await settle();
    expect(backend.fetchQuota).toHaveBeenCalledTimes(3);
    expect(views.props.UsageLimitsTab.displayQuota.fiveHour.used).toBe(1);
  });

  it('drops a fetch that a tab switch superseded', async () => {
    const first = deferred<UsageQuota | null>();
    backend.fetchQuota.mockReturnValueOnce(first.promise).mockResolvedValueOnce(null);
    renderDialog({ initialTab: 'usage', plan: 'basic' });
    fireEvent.click(tabButton('General'));
    fireEvent.click(tabButton('Usage & Limits'));
    await act(async () => first.resolve(quota('team')));
    expect(views.props.UsageLimitsTab.displayQuota.planLabel).toBe('Free');
  });

  it('without a token prop uses the stored session; a throw is a warning', async () => {
    backend.loadIdeSession.mockResolvedValueOnce({ token: 'stored', user: null });
    renderDialog({ token: '' });
    await waitFor(() => expect(backend.fetchQuota).toHaveBeenCalledWith('stored'));

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    backend.loadIdeSession.mockRejectedValueOnce(new Error('boom'));
    fireEvent.click(tabButton('MCP Tools'));
    await waitFor(() => expect(warn).toHaveBeenCalledWith('Could not fetch live quota:', expect.any(Error)));
  });
});

describe('server actions', () => {
  it.each([
    ['', []],
    ['   ', []],
    ['  -y   @scope/server  ', ['-y', '@scope/server']],
    ['a\tb\nc', ['a', 'b', 'c']],
  ])('args %j split into %j', (text, args) => {
    expect(splitArgs(text)).toEqual(args);
  });

  it.each([
    [{ name: '  ', kind: 'stdio', command: 'x', args: '', url: '' }, null],
    [
      { name: ' fs ', kind: 'stdio', command: '  ', args: ' a  b ', url: 'u' },
      { name: 'fs', type: 'stdio', command: 'npx', args: ['a', 'b'] },
    ],
    [
      { name: 'web', kind: 'http', command: 'npx', args: 'x', url: ' https://h/mcp ' },
      { name: 'web', type: 'http', url: 'https://h/mcp' },
    ],
  ] as const)('custom form %j gives %j', (form, config) => {
    expect(customServerConfig({ ...form })).toEqual(config);
  });

  it('adding a custom server resets the form, reloads and reports the change', async () => {
    const { props } = renderDialog({ initialTab: 'mcp' });
    await settle();
    act(() =>
      views.props.McpToolsTab.setCustomServerForm({
        name: 'mine',
        kind: 'stdio',
        command: '',
        args: '-y pkg',
        url: '',
      }),
    );
    serversAndSkills.listMcpServers.mockResolvedValue([{ id: 'mine', name: 'mine' } as McpServer]);
    await act(() => views.props.McpToolsTab.addCustomServer());
    expect(serversAndSkills.addMcpServer).toHaveBeenCalledWith({
      name: 'mine',
      type: 'stdio',
      command: 'npx',
      args: ['-y', 'pkg'],
    });
    expect(views.props.McpToolsTab.customServerForm.name).toBe('');
    expect(views.props.McpToolsTab.servers).toHaveLength(1);
    expect(views.props.McpToolsTab.addingServer).toBe(false);
    expect(props.onContextChanged).toHaveBeenCalledTimes(1);
  });

  it.each([
    [new Error('bridge said no'), 'bridge said no'],
    ['plain text', 'Failed to add server'],
  ])('a failed custom add shows its error and keeps the form (%j)', async (failure, shown) => {
    renderDialog({ initialTab: 'mcp' });
    await settle();
    act(() =>
      views.props.McpToolsTab.setCustomServerForm({ name: 'x', kind: 'http', command: '', args: '', url: 'https://h' }),
    );
    serversAndSkills.addMcpServer.mockRejectedValueOnce(failure);
    await act(() => views.props.McpToolsTab.addCustomServer());
    expect(views.props.McpToolsTab.serverError).toBe(shown);
    expect(views.props.McpToolsTab.customServerForm.name).toBe('x');
  });

  it('a failed preset names the preset; the next action clears the error', async () => {
    renderDialog({ initialTab: 'mcp' });
    await settle();
    serversAndSkills.addMcpServer.mockRejectedValueOnce(new Error(''));
    await act(() => views.props.McpToolsTab.installPreset(preset('memory', 'Memory Knowledge Graph')));
    expect(views.props.McpToolsTab.serverError).toBe('Failed to add Memory Knowledge Graph');
    expect(views.props.McpToolsTab.installingPresetId).toBeNull();
    await act(() => views.props.McpToolsTab.installPreset(preset('memory', 'Memory Knowledge Graph')));
    expect(views.props.McpToolsTab.serverError).toBeNull();
    expect(serversAndSkills.addMcpServer).toHaveBeenLastCalledWith({
      name: 'Memory Knowledge Graph',
      type: 'stdio',
      command: 'npx',
      args: ['-y', 'memory'],
      url: '',
    });
  });

  it('the essentials pack skips installed ones by name, and one failure does not stop the rest', async () => {
    serversAndSkills.presets = [
      preset('filesystem', 'Filesystem', true),
      preset('github', 'GitHub'),
      preset('fetch', 'Web Fetch & Reader', true),
      preset('memory', 'Memory Knowledge Graph', true),
    ];
    serversAndSkills.listMcpServers.mockResolvedValue([{ id: 'fs', name: 'FILESYSTEM' } as McpServer]);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { props } = renderDialog({ initialTab: 'mcp' });
    await settle();
    serversAndSkills.addMcpServer.mockRejectedValueOnce(new Error('down'));
    await act(() => views.props.McpToolsTab.installEssentialsPack());
    expect(serversAndSkills.addMcpServer.mock.calls.map(([c]) => c.name)).toEqual([
      'Web Fetch & Reader',
      'Memory Knowledge Graph',
    ]);
    expect(warn).toHaveBeenCalledWith('Failed installing Web Fetch & Reader:', expect.any(Error));
    expect(views.props.McpToolsTab.serverError).toBeNull();
    expect(views.props.McpToolsTab.installingEssentials).toBe(false);
    expect(props.onContextChanged).toHaveBeenCalledTimes(1);
    expect(serversAndSkills.listMcpServers).toHaveBeenCalledTimes(2);
  });

  it('remove and enable go through the client, reload and report', async () => {
    const { props } = renderDialog({ initialTab: 'mcp' });
    await settle();
    await act(() => views.props.McpToolsTab.removeServer('fs'));
    await act(() => views.props.McpToolsTab.setServerEnabled('web', false));
    expect(serversAndSkills.removeMcpServer).toHaveBeenCalledWith('fs');
    expect(serversAndSkills.setMcpServerEnabled).toHaveBeenCalledWith('web', false);
    expect(serversAndSkills.listMcpServers).toHaveBeenCalledTimes(3);
    expect(props.onContextChanged).toHaveBeenCalledTimes(2);
  });
});

describe('skill actions', () => {
  it('toggling reads the stored list afresh, saves it and reports', async () => {
    const { props } = renderDialog({ initialTab: 'skills' });
    await settle();
    serversAndSkills.loadSkills.mockReturnValue([skill('a', true), skill('b', false)]);
    act(() => views.props.SkillsRulesTab.toggleSkill('b'));
    expect(serversAndSkills.saveSkills).toHaveBeenCalledWith([skill('a', true), skill('b', true)]);
    expect(views.props.SkillsRulesTab.skills).toEqual([skill('a', true), skill('b', true)]);
    expect(props.onContextChanged).toHaveBeenCalledTimes(1);
  });

  it('a skill the active skills cannot take is not switched on; its card says why until the next toggle', async () => {
    const { props } = renderDialog({ initialTab: 'skills' });
    await settle();
    serversAndSkills.loadSkills.mockReturnValue([skill('a', true), skill('b', false)]);
    serversAndSkills.skillsLimitReason.mockReturnValueOnce('too large');
    let switched = true;
    act(() => {
      switched = views.props.SkillsRulesTab.toggleSkill('b');
    });
    expect(switched).toBe(false);
    expect(serversAndSkills.skillsLimitReason).toHaveBeenCalledWith(
      [skill('a', true), skill('b', false)],
      skill('b', false),
    );
    expect(serversAndSkills.saveSkills).not.toHaveBeenCalled();
    expect(props.onContextChanged).not.toHaveBeenCalled();
    expect(views.props.SkillsRulesTab.skillRefusal).toEqual({ id: 'b', reason: 'too large' });
    // Switching off is never refused, and clears the reason.
    act(() => views.props.SkillsRulesTab.toggleSkill('a'));
    expect(serversAndSkills.saveSkills).toHaveBeenCalledWith([skill('a', false), skill('b', false)]);
    expect(views.props.SkillsRulesTab.skillRefusal).toBeNull();
  });

  it('installing clears the field and reloads; a failure keeps it and shows the message', async () => {
    const { props } = renderDialog({ initialTab: 'skills' });
    await settle();
    await act(() => views.props.SkillsRulesTab.installSkill());
    expect(serversAndSkills.importSkillFromUrl).not.toHaveBeenCalled();

    act(() => views.props.SkillsRulesTab.setSkillUrl(' https://github.com/o/r '));
    serversAndSkills.importSkillFromUrl.mockRejectedValueOnce(new Error('Could not fetch skill: 404'));
    await act(() => views.props.SkillsRulesTab.installSkill());
    expect(serversAndSkills.importSkillFromUrl).toHaveBeenCalledWith(' https://github.com/o/r ');
    expect(views.props.SkillsRulesTab.skillError).toBe('Could not fetch skill: 404');
    expect(views.props.SkillsRulesTab.skillUrl).toBe(' https://github.com/o/r ');

    serversAndSkills.importSkillFromUrl.mockRejectedValueOnce({});
    await act(() => views.props.SkillsRulesTab.installSkill());
    expect(views.props.SkillsRulesTab.skillError).toBe('Failed to install skill');

    serversAndSkills.importSkillFromUrl.mockResolvedValueOnce(skill('new', true));
    serversAndSkills.loadSkills.mockReturnValue([skill('new', true)]);
    await act(() => views.props.SkillsRulesTab.installSkill());
    expect(views.props.SkillsRulesTab.skillUrl).toBe('');
    expect(views.props.SkillsRulesTab.skillError).toBeNull();
    expect(views.props.SkillsRulesTab.skills).toEqual([skill('new', true)]);
    expect(views.props.SkillsRulesTab.installingSkill).toBe(false);
    expect(props.onContextChanged).toHaveBeenCalledTimes(1);
  });
});

describe('node actions', () => {
  it('one ping writes its latency into every node with that key or URL', async () => {
    const nodes = [
      node('a', 'https://same'),
      node('', 'https://same'),
      node('c', 'https://other'),
      node('', 'https://x'),
    ];
    backend.fetchBackendNodes.mockResolvedValue({ nodes, defaultOrigin: '' });
    renderDialog({ initialTab: 'servers' });
    await settle();
    const ping = deferred<PingResult>();
    backend.pingBackendNode.mockReturnValueOnce(ping.promise);
    let done!: Promise<void>;
    act(() => {
      done = views.props.ServerRegionsTab.pingNode(nodes[1]);
    });
    expect(views.props.ServerRegionsTab.pingingNodeId).toBe('https://same');
    await act(async () => {
      ping.resolve({ latency: 42, ok: true });
      await done;
    });
    expect(views.props.ServerRegionsTab.nodes.map((n: BackendNode) => n.latency)).toEqual([42, 42, null, null]);
    expect(views.props.ServerRegionsTab.pingingNodeId).toBeNull();
  });

  it('pinging all replaces the list with each node’s own result', async () => {
    const nodes = [node('a', 'https://a'), node('b', 'https://b')];
    backend.fetchBackendNodes.mockResolvedValue({ nodes, defaultOrigin: '' });
    backend.pingBackendNode.mockImplementation(async (url) =>
      url === 'https://a' ? { latency: 30, ok: true } : { latency: null, ok: false, error: 'Offline' },
    );
    renderDialog({ initialTab: 'servers' });
    await settle();
    await act(() => views.props.ServerRegionsTab.pingAllNodes());
    expect(views.props.ServerRegionsTab.nodes.map((n: BackendNode) => [n.id, n.latency])).toEqual([
      ['a', 30],
      ['b', null],
    ]);
    expect(views.props.ServerRegionsTab.pingingAll).toBe(false);
  });

  it('a node chosen in the view is shown there and reported, so the title bar follows at once', async () => {
    const onBackendChanged = vi.fn();
    renderDialog({ initialTab: 'servers', onBackendChanged });
    await settle();
    const eu = { isAuto: false, url: 'https://eu.example', label: 'EU', region: 'eu' };
    act(() => views.props.ServerRegionsTab.setBackendSummary(eu));
    expect(views.props.ServerRegionsTab.backendSummary).toEqual(eu);
    expect(onBackendChanged).toHaveBeenCalledTimes(1);
  });

  it('a node list that cannot be read leaves no nodes and stops loading', async () => {
    backend.fetchBackendNodes.mockResolvedValue({ nodes: [], defaultOrigin: '' });
    renderDialog({ initialTab: 'servers' });
    await settle();
    expect(views.props.ServerRegionsTab.nodes).toEqual([]);
    expect(views.props.ServerRegionsTab.nodesLoading).toBe(false);
  });
});

describe('views', () => {
  it('the general view gets the account props unchanged', async () => {
    renderDialog({ email: 'x@y.z', plan: 'Team' });
    await settle();
    expect(views.props.GeneralTab).toEqual({ email: 'x@y.z', plan: 'Team' });
  });
});
