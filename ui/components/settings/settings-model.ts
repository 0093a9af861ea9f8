// Pure parts of the settings view: the plan's quota fallback and the server
// configurations built from the custom form and from catalogue presets.

import type { QuotaWindow, UsageQuota } from '@/lib/backend-client';
import type { CustomServerForm, McpServerConfig, McpServerPreset } from '@/lib/types';

export type SettingsTabId = 'general' | 'servers' | 'usage' | 'skills' | 'mcp';

const FIVE_HOURS_S = 5 * 60 * 60;
const SEVEN_DAYS_S = 7 * 24 * 60 * 60;

/** The first non-empty of the live quota's plan, the account's plan and "free", lower-cased. */
export function effectivePlanOf(liveQuota: UsageQuota | null, plan: string | undefined | null): string {
  const candidates = [liveQuota?.plan, plan, 'free'];
  const chosen = candidates.find((p): p is string => typeof p === 'string' && p !== '') ?? 'free';
  return chosen.toLowerCase();
}

export function isEnterprisePlan(effectivePlan: string): boolean {
  return effectivePlan === 'team' || effectivePlan === 'admin' || effectivePlan === 'enterprise';
}

export function isProPlan(effectivePlan: string): boolean {
  return effectivePlan === 'pro';
}

function fallbackWindow(limit: number | null, seconds: number, nowMs: number): QuotaWindow {
  return {
    used: 0,
    limit,
    remaining: limit,
    unlimited: limit === null,
    resetsAt: new Date(nowMs + seconds * 1000).toISOString(),
    resetsInSeconds: seconds,
  };
}

/** What the plan allows when the backend has not told us: Enterprise unlimited, Pro and Free by fixed limits. */
export function fallbackQuota(effectivePlan: string, nowMs: number): UsageQuota {
  if (isEnterprisePlan(effectivePlan)) {
    return {
      plan: effectivePlan,
      planLabel: 'Enterprise',
      isAdmin: true,
      fiveHour: fallbackWindow(null, FIVE_HOURS_S, nowMs),
      weekly: fallbackWindow(null, SEVEN_DAYS_S, nowMs),
    };
  }
  const pro = isProPlan(effectivePlan);
  return {
    plan: effectivePlan,
    planLabel: pro ? 'Pro' : 'Free',
    isAdmin: false,
    fiveHour: fallbackWindow(pro ? 1_000_000 : 150_000, FIVE_HOURS_S, nowMs),
    weekly: fallbackWindow(pro ? 6_000_000 : 600_000, SEVEN_DAYS_S, nowMs),
  };
}

export function displayQuotaOf(
  liveQuota: UsageQuota | null,
  plan: string | undefined | null,
  nowMs: number,
): UsageQuota {
  return liveQuota ?? fallbackQuota(effectivePlanOf(liveQuota, plan), nowMs);
}

/** The args text split on runs of white space, empty pieces dropped. */
export function splitArgs(text: string): string[] {
  return text.trim().split(/\s+/).filter(Boolean);
}

/** The server the custom form describes; null when it has no name. */
export function customServerConfig(form: CustomServerForm): McpServerConfig | null {
  const name = form.name.trim();
  if (!name) return null;
  if (form.kind === 'http') return { name, type: 'http', url: form.url.trim() };
  return { name, type: 'stdio', command: form.command.trim() || 'npx', args: splitArgs(form.args) };
}

/** A catalogue entry as a server configuration; values it lacks stay absent. */
export function presetConfig(preset: McpServerPreset): McpServerConfig {
  const config: McpServerConfig = { name: preset.name, type: preset.kind };
  if (preset.command !== undefined) config.command = preset.command;
  if (preset.args !== undefined) config.args = preset.args;
  if (preset.url !== undefined) config.url = preset.url;
  return config;
}

/** The text of the skills tab's badge. */
export function activeSkillsBadge(skills: readonly { enabled: boolean }[]): string {
  return `${skills.filter((s) => s.enabled).length} Active`;
}

/** The footer's plan line. */
export function planLine(plan: string | undefined | null): string {
  return `${plan || 'free'} plan`;
}
