import { SELECTED_BACKEND_URL_KEY } from '@/lib/backend-client';
import { DEFAULT_API_ORIGIN, WEB_ORIGIN } from '@/lib/config';
import { toMessage } from '@/lib/errors';

export const SELECTED_BACKEND_LABEL_KEY = 'vexal_selected_backend_label';
export const SELECTED_BACKEND_REGION_KEY = 'vexal_selected_backend_region';
export { SELECTED_BACKEND_URL_KEY };

export type BackendNode = {
  id: string;
  url: string;
  region: string;
  label: string;
  status: string;
  lastChecked: unknown;
  latency: number | null;
};

export type BackendSummary = { isAuto: boolean; url: string; label: string; region: string };

export type PingResult = { latency: number | null; ok: boolean; error?: string };

export const REGION_FLAGS: Readonly<Record<string, string>> = Object.freeze({
  as: '\u{1F1F8}\u{1F1EC}',
  na: '\u{1F1FA}\u{1F1F8}',
  eu: '\u{1F1EA}\u{1F1FA}',
  sa: '\u{1F1E7}\u{1F1F7}',
  af: '\u{1F1FF}\u{1F1E6}',
  oc: '\u{1F1E6}\u{1F1FA}',
});

export const GLOBE_FLAG = '\u{1F310}';

export function regionFlag(region: string): string {
  return Object.hasOwn(REGION_FLAGS, region) ? REGION_FLAGS[region] : GLOBE_FLAG;
}

const AUTO_LABEL = 'Auto (Edge)';

function autoSummary(): BackendSummary {
  return { isAuto: true, url: DEFAULT_API_ORIGIN, label: AUTO_LABEL, region: 'auto' };
}

function stripTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, '');
}

/** The current choice as the interface shows it; automatic when nothing usable is stored. */
export function getBackendSummary(): BackendSummary {
  try {
    const url = window.localStorage.getItem(SELECTED_BACKEND_URL_KEY);
    const label = window.localStorage.getItem(SELECTED_BACKEND_LABEL_KEY) ?? '';
    const region = window.localStorage.getItem(SELECTED_BACKEND_REGION_KEY) || 'auto';
    if (!url || url === 'auto') return autoSummary();
    return { isAuto: false, url, label: label || url, region };
  } catch {
    return autoSummary();
  }
}

/** Stores a node choice; "" or "auto" goes back to automatic routing. */
export function setSelectedBackend(url: string, label?: string, region?: string): void {
  const ls = window.localStorage;
  if (!url || url === 'auto') {
    ls.removeItem(SELECTED_BACKEND_URL_KEY);
    ls.removeItem(SELECTED_BACKEND_LABEL_KEY);
    ls.removeItem(SELECTED_BACKEND_REGION_KEY);
    return;
  }
  ls.setItem(SELECTED_BACKEND_URL_KEY, stripTrailingSlashes(url.trim()));
  if (label) ls.setItem(SELECTED_BACKEND_LABEL_KEY, label);
  if (region) ls.setItem(SELECTED_BACKEND_REGION_KEY, region);
}

/** One directory entry in the form the views use. Throws on an entry that is not an object or whose region is not text. */
export function normalizeBackendNode(entry: unknown): BackendNode {
  if (!entry || typeof entry !== 'object') throw new TypeError('backend node is not an object');
  const e = entry as Record<string, unknown>;
  const url = typeof e.url === 'string' ? stripTrailingSlashes(e.url.trim()) : '';
  let region = 'na';
  if (e.region !== undefined && e.region !== null) {
    if (typeof e.region !== 'string') throw new TypeError('backend node region is not text');
    region = e.region.toLowerCase();
  }
  const id = e.id ?? e._id ?? url;
  return {
    id: String(id),
    url,
    region,
    label: typeof e.label === 'string' ? e.label : '',
    status: typeof e.status === 'string' ? e.status : 'working',
    lastChecked: e.lastChecked,
    latency: null,
  };
}

/** The public node directory; never fails (no nodes when it cannot be read). */
export async function fetchBackendNodes(): Promise<{ nodes: BackendNode[]; defaultOrigin: string }> {
  try {
    const res = await fetch(`${DEFAULT_API_ORIGIN}/api/backend-nodes/public`, { cache: 'no-store' });
    if (!res.ok) throw new Error(`node directory answered ${res.status}`);
    const body = (await res.json()) as { nodes?: unknown; defaultOrigin?: unknown } | null;
    const entries = Array.isArray(body?.nodes) ? body.nodes : [];
    const defaultOrigin =
      typeof body?.defaultOrigin === 'string' && body.defaultOrigin !== '' ? body.defaultOrigin : WEB_ORIGIN;
    return { nodes: entries.map(normalizeBackendNode), defaultOrigin };
  } catch {
    return { nodes: [], defaultOrigin: WEB_ORIGIN };
  }
}

/** Time to the health answer's headers; latency null when the node cannot be reached in time. */
export async function pingBackendNode(url: string, limitMs = 6000): Promise<PingResult> {
  let target = stripTrailingSlashes((url ?? '').trim());
  if (!target) return { latency: null, ok: false, error: 'Invalid URL' };
  if (!/^https?:\/\//i.test(target)) target = `https://${target}`;
  const started = performance.now();
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), limitMs);
  try {
    const res = await fetch(`${target}/api/health`, { cache: 'no-store', mode: 'cors', signal: controller.signal });
    return { latency: Math.round(performance.now() - started), ok: res.ok };
  } catch (err) {
    // An abort arrives as a DOMException, which is not an Error in every engine.
    return { latency: null, ok: false, error: toMessage(err, 'Offline') };
  } finally {
    clearTimeout(timer);
  }
}

/** The key a node's single ping is tracked by. */
export function nodeKey(node: Pick<BackendNode, 'id' | 'url'>): string {
  return node.id || node.url;
}

/** The list with the pinged node's latency written into every entry that names it. */
export function withNodeLatency(nodes: BackendNode[], pinged: BackendNode, latency: number | null): BackendNode[] {
  const key = nodeKey(pinged);
  return nodes.map((n) => (n.id === key || n.url === pinged.url ? { ...n, latency } : n));
}

/** Whether the summary names this node as the active connection. */
export function isActiveNode(summary: BackendSummary, node: Pick<BackendNode, 'url'>): boolean {
  return !summary.isAuto && stripTrailingSlashes(summary.url) === stripTrailingSlashes(node.url);
}

export type LatencyTone = 'good' | 'fair' | 'poor';

export function latencyTone(latency: number): LatencyTone {
  if (latency < 150) return 'good';
  if (latency < 350) return 'fair';
  return 'poor';
}
