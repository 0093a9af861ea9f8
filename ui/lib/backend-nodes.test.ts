import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  type BackendNode,
  fetchBackendNodes,
  getBackendSummary,
  GLOBE_FLAG,
  isActiveNode,
  latencyTone,
  normalizeBackendNode,
  pingBackendNode,
  regionFlag,
  SELECTED_BACKEND_LABEL_KEY,
  SELECTED_BACKEND_REGION_KEY,
  SELECTED_BACKEND_URL_KEY,
  setSelectedBackend,
  withNodeLatency,
} from './backend-nodes';
import { DEFAULT_API_ORIGIN, WEB_ORIGIN } from './config';

const fetchMock = vi.fn<typeof fetch>();
beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
});
afterEach(() => vi.useRealTimers());

const AUTO = { isAuto: true, url: DEFAULT_API_ORIGIN, label: 'Auto (Edge)', region: 'auto' };

function stored() {
  return [SELECTED_BACKEND_URL_KEY, SELECTED_BACKEND_LABEL_KEY, SELECTED_BACKEND_REGION_KEY].map((k) =>
    localStorage.getItem(k),
  );
}

describe('stored choice', () => {
  it.each([
    ['nothing stored', {}, AUTO],
    ['auto', { url: 'auto', label: 'x', region: 'eu' }, AUTO],
    [
      'a node with label and region',
      { url: 'https://eu.x', label: 'Frankfurt', region: 'eu' },
      { isAuto: false, url: 'https://eu.x', label: 'Frankfurt', region: 'eu' },
    ],
    [
      'a node without label or region',
      { url: 'https://eu.x' },
      { isAuto: false, url: 'https://eu.x', label: 'https://eu.x', region: 'auto' },
    ],
  ])('summary with %s', (_name, keys: { url?: string; label?: string; region?: string }, expected) => {
    if (keys.url !== undefined) localStorage.setItem(SELECTED_BACKEND_URL_KEY, keys.url);
    if (keys.label !== undefined) localStorage.setItem(SELECTED_BACKEND_LABEL_KEY, keys.label);
    if (keys.region !== undefined) localStorage.setItem(SELECTED_BACKEND_REGION_KEY, keys.region);
    expect(getBackendSummary()).toEqual(expected);
  });

  it('an unreadable storage reads as automatic routing', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(getBackendSummary()).toEqual(AUTO);
  });

  it('choosing a node stores all three keys, trimmed and without trailing slashes', () => {
    setSelectedBackend('  https://sg.example.com//  ', 'Singapore', 'as');
    expect(stored()).toEqual(['https://sg.example.com', 'Singapore', 'as']);
  });

  it('an empty label or region keeps the earlier value', () => {
    setSelectedBackend('https://a', 'A', 'eu');
    setSelectedBackend('https://b', '', '');
    expect(stored()).toEqual(['https://b', 'A', 'eu']);
  });

  it.each(['auto', ''])('choosing %j removes all three keys', (url) => {
    setSelectedBackend('https://a', 'A', 'eu');
    setSelectedBackend(url, 'ignored', 'ignored');
    expect(stored()).toEqual([null, null, null]);
  });
});

describe('node directory', () => {
  it.each([
    [
      'a full entry',
      { id: 'n1', _id: 'x', url: ' https://eu.x// ', region: 'EU', label: 'Frankfurt', status: 'down', lastChecked: 5 },
      {
        id: 'n1',
        url: 'https://eu.x',
        region: 'eu',
        label: 'Frankfurt',
        status: 'down',
        lastChecked: 5,
        latency: null,
      },
    ],
    [
      '_id in place of id',
      { _id: 'm1', url: 'https://a' },
      { id: 'm1', url: 'https://a', region: 'na', label: '', status: 'working', lastChecked: undefined, latency: null },
    ],
    [
      'the url in place of both',
      { url: 'https://a/' },
      {
        id: 'https://a',
        url: 'https://a',
        region: 'na',
        label: '',
        status: 'working',
        lastChecked: undefined,
        latency: null,
      },
    ],
    [
      'no url',
      { id: 'z' },
      { id: 'z', url: '', region: 'na', label: '', status: 'working', lastChecked: undefined, latency: null },
    ],
  ])('normalises %s', (_name, entry, expected) => {
    expect(normalizeBackendNode(entry)).toEqual(expected);
  });

  it('reads the directory from the default origin, never from the chosen node', async () => {
    localStorage.setItem(SELECTED_BACKEND_URL_KEY, 'https://sg.example.com');
    fetchMock.mockResolvedValue(
      new Response(
        JSON.stringify({ nodes: [{ id: 'a', url: 'https://a', region: 'AS' }], defaultOrigin: 'https://edge.x' }),
      ),
    );
    const result = await fetchBackendNodes();
    expect(fetchMock).toHaveBeenCalledWith(`${DEFAULT_API_ORIGIN}/api/backend-nodes/public`, { cache: 'no-store' });
    expect(result.defaultOrigin).toBe('https://edge.x');
    expect(result.nodes.map((n) => [n.id, n.region])).toEqual([['a', 'as']]);
  });

  it.each([
    ['a refusal', () => new Response('{"nodes":[{"url":"https://a"}]}', { status: 500 })],
    ['a body that is not JSON', () => new Response('<html>')],
    ['an entry whose region is not text', () => new Response('{"nodes":[{"url":"https://a","region":3}]}')],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('%s gives no nodes and the web origin', async (_name, response) => {
    fetchMock.mockImplementation(response as () => Promise<Response>);
    expect(await fetchBackendNodes()).toEqual({ nodes: [], defaultOrigin: WEB_ORIGIN });
  });

  it('a directory without a nodes list gives no nodes', async () => {
    fetchMock.mockResolvedValue(new Response('{"nodes":{}}'));
    expect((await fetchBackendNodes()).nodes).toEqual([]);
  });
});

describe('pingBackendNode', () => {
  it.each([
    ['', 'Invalid URL'],
    ['  /// ', 'Invalid URL'],
  ])('%j fails at once without a request', async (url, error) => {
    expect(await pingBackendNode(url)).toEqual({ latency: null, ok: false, error });
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ['eu.example.com/', 'https://eu.example.com/api/health'],
    ['HTTP://eu.example.com', 'HTTP://eu.example.com/api/health'],
    ['https://eu.example.com//', 'https://eu.example.com/api/health'],
  ])('probes %s at %s', async (url, probe) => {
    fetchMock.mockResolvedValue(new Response('', { status: 503 }));
    const result = await pingBackendNode(url);
    const [target, init] = fetchMock.mock.calls[0];
    expect(target).toBe(probe);
    expect(init).toMatchObject({ cache: 'no-store', mode: 'cors' });
    expect(result.ok).toBe(false);
    expect(typeof result.latency).toBe('number');
  });

  it('measures the time to the headers, rounded', async () => {
    const now = vi.spyOn(performance, 'now');
    now.mockReturnValueOnce(1000).mockReturnValueOnce(1123.6);
    fetchMock.mockResolvedValue(new Response('{}'));
    expect(await pingBackendNode('https://a')).toEqual({ latency: 124, ok: true });
  });

  it('a failure gives no latency and the message, or "Offline"', async () => {
    fetchMock.mockRejectedValueOnce(new TypeError('Load failed'));
    expect(await pingBackendNode('https://a')).toEqual({ latency: null, ok: false, error: 'Load failed' });
    fetchMock.mockRejectedValueOnce({});
    expect(await pingBackendNode('https://a')).toEqual({ latency: null, ok: false, error: 'Offline' });
  });

  it('aborts at the limit', async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(
      (_u, init) =>
        new Promise((_r, reject) =>
          init?.signal?.addEventListener('abort', () =>
            reject(new DOMException('The operation was aborted.', 'AbortError')),
          ),
        ),
    );
    const inFlight = pingBackendNode('https://slow', 250);
    await vi.advanceTimersByTimeAsync(250);
    expect(await inFlight).toEqual({ latency: null, ok: false, error: 'The operation was aborted.' });
  });
});

describe('view helpers', () => {
  const node = (id: string, url: string, latency: number | null = null): BackendNode => ({
    id,
    url,
    region: 'na',
    label: '',
    status: 'working',
    lastChecked: null,
    latency,
  });

  it('writes a ping result into every entry that names the node', () => {
    const nodes = [node('a', 'https://a'), node('b', 'https://a'), node('c', 'https://c', 40)];
    expect(withNodeLatency(nodes, nodes[0], 88).map((n) => n.latency)).toEqual([88, 88, 40]);
    expect(withNodeLatency(nodes, nodes[2], null).map((n) => n.latency)).toEqual([null, null, null]);
  });

  it.each([
    [{ isAuto: true, url: 'https://a', label: '', region: '' }, 'https://a', false],
    [{ isAuto: false, url: 'https://a/', label: '', region: '' }, 'https://a', true],
    [{ isAuto: false, url: 'https://a', label: '', region: '' }, 'https://b', false],
  ])('active node %#', (summary, url, active) => {
    expect(isActiveNode(summary, { url })).toBe(active);
  });

  it.each([
    [0, 'good'],
    [149, 'good'],
    [150, 'fair'],
    [349, 'fair'],
    [350, 'poor'],
  ])('latency %i is %s', (ms, tone) => {
    expect(latencyTone(ms)).toBe(tone);
  });

  it.each([
    ['as', '🇸🇬'],
    ['na', '🇺🇸'],
    ['eu', '🇪🇺'],
    ['sa', '🇧🇷'],
    ['af', '🇿🇦'],
    ['oc', '🇦🇺'],
    ['xx', GLOBE_FLAG],
    ['constructor', GLOBE_FLAG],
  ])('region %s shows %s', (region, flag) => {
    expect(regionFlag(region)).toBe(flag);
  });
});
