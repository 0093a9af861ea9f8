import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  BackendRefusal,
  createChatSession,
  FALLBACK_MODELS,
  fetchAvailableModels,
  fetchQuota,
  generateChatTitle,
  getApiBaseUrl,
  ideApiFetch,
  pushSessionContext,
  SELECTED_BACKEND_URL_KEY,
} from './backend-client';
import { apiOriginFromSetting, DEFAULT_API_ORIGIN, MAKER_API_ORIGIN } from './config';

const fetchMock = vi.fn<typeof fetch>();

beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => {
  vi.useRealTimers();
});

function json(body: unknown, status = 200, statusText = ''): Response {
  return new Response(JSON.stringify(body), { status, statusText });
}

function lastRequest() {
  const [url, init] = fetchMock.mock.calls.at(-1)!;
  return { url: String(url), init: init ?? {}, headers: new Headers(init?.headers) };
}

describe('apiOriginFromSetting', () => {
  it.each([
    [undefined, MAKER_API_ORIGIN],
    ['', MAKER_API_ORIGIN],
    ['http://127.0.0.1:8787', 'http://127.0.0.1:8787'],
    ['http://127.0.0.1:8787/', 'http://127.0.0.1:8787'],
    ['https://api.example.com//', 'https://api.example.com/'],
  ])('%j gives %j', (setting, origin) => {
    expect(apiOriginFromSetting(setting)).toBe(origin);
  });
});

describe('getApiBaseUrl', () => {
  it.each([
    ['nothing stored', null, DEFAULT_API_ORIGIN],
    ['an empty value', '', DEFAULT_API_ORIGIN],
    ['auto', 'auto', DEFAULT_API_ORIGIN],
    ['a node without a scheme', 'eu.example.com', DEFAULT_API_ORIGIN],
    ['an ftp node', 'ftp://eu.example.com', DEFAULT_API_ORIGIN],
    ['an https node', 'https://eu.example.com', 'https://eu.example.com'],
    ['capitals and several slashes', 'HTTPS://EU.example.com///', 'HTTPS://EU.example.com'],
    ['a plain http node', 'http://10.0.0.2:8787/', 'http://10.0.0.2:8787'],
  ])('%s', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(SELECTED_BACKEND_URL_KEY, stored);
    expect(getApiBaseUrl()).toBe(expected);
  });

  it('is read at every request, so a node change applies to the next call', async () => {
    fetchMock.mockImplementation(async () => json({ quota: null }));
    await fetchQuota('t');
    localStorage.setItem(SELECTED_BACKEND_URL_KEY, 'https://sg.example.com');
    await fetchQuota('t');
    expect(String(fetchMock.mock.calls[0][0])).toBe(`${DEFAULT_API_ORIGIN}/ide/v1/quota`);
    expect(String(fetchMock.mock.calls[1][0])).toBe('https://sg.example.com/ide/v1/quota');
  });
});

describe('ideApiFetch', () => {
  it('sends the bearer token and JSON type over any caller header of the same name', async () => {
    fetchMock.mockResolvedValue(json({ ok: 1 }));
    const answer = await ideApiFetch('/x', 'tok', {
      method: 'POST',
      body: '{}',
      headers: { authorization: 'Bearer other', 'content-type': 'text/plain', 'X-Trace': '1' },
    });
    expect(answer).toEqual({ ok: 1 });
    const { url, init, headers } = lastRequest();
    expect(url).toBe(`${DEFAULT_API_ORIGIN}/ide/v1/x`);
    expect(init.method).toBe('POST');
    expect(headers.get('Authorization')).toBe('Bearer tok');
    expect(headers.get('Content-Type')).toBe('application/json');
    expect(headers.get('X-Trace')).toBe('1');
  });

  it.each([
    [
      'error.message in the body',
      () => json({ error: { message: 'Session expired' } }, 401, 'Unauthorized'),
      'Session expired',
      401,
    ],
    ['JSON without error.message', () => json({ error: 'plain text' }, 403, 'Forbidden'), 'Request failed (403)', 403],
    ['an empty error.message', () => json({ error: { message: '' } }, 400, 'Bad Request'), 'Request failed (400)', 400],
    [
      'a body that is not JSON',
      () => new Response('<html>', { status: 502, statusText: 'Bad Gateway' }),
      'Bad Gateway',
      502,
    ],
    ['not JSON and no status text', () => new Response('<html>', { status: 502 }), 'Request failed (502)', 502],
  ])(
    'a refusal with %s fails with that text, as a BackendRefusal with the status',
    async (_name, response, message, status) => {
      fetchMock.mockResolvedValue(response());
      const err = await ideApiFetch('/quota', 't').catch((e: unknown) => e);
      expect(err).toBeInstanceOf(BackendRefusal);
      expect(err).toMatchObject({ message, status });
    },
  );

  it('a 2xx answer whose body is not JSON fails', async () => {
    fetchMock.mockResolvedValue(new Response('', { status: 200 }));
    await expect(ideApiFetch('/quota', 't')).rejects.toThrow();
  });
});

describe('IDE operations', () => {
  it('fetchQuota gives the quota, and null on any failure', async () => {
    const quota = { plan: 'pro', planLabel: 'Pro' };
    fetchMock.mockResolvedValueOnce(json({ quota }));
    expect(await fetchQuota('t')).toEqual(quota);
    expect(lastRequest().init.method).toBe('GET');
    fetchMock.mockResolvedValueOnce(json({ error: { message: 'no' } }, 500));
    expect(await fetchQuota('t')).toBeNull();
    fetchMock.mockResolvedValueOnce(new Response('', { status: 200 }));
    expect(await fetchQuota('t')).toBeNull();
    fetchMock.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    expect(await fetchQuota('t')).toBeNull();
  });

  it('createChatSession posts the context, leaving out keys without a value', async () => {
    const answer = { session: { id: 's_1' } };
    fetchMock.mockResolvedValue(json(answer));
    expect(
      await createChatSession('t', { projectName: 'app', projectPath: undefined, skillsPrompt: '', tools: [] }),
    ).toEqual(answer);
    const { url, init } = lastRequest();
    expect(url).toBe(`${DEFAULT_API_ORIGIN}/ide/v1/sessions`);
    expect(init.method).toBe('POST');
    expect(init.body).toBe('{"projectName":"app","skillsPrompt":"","tools":[]}');
  });

  it('pushSessionContext posts to the session, id unescaped, and drops the answer', async () => {
    fetchMock.mockResolvedValue(json({ ok: true }));
    await expect(pushSessionContext('t', 'ab_C-9', { files: { 'src/a.ts': 'x' } })).resolves.toBeUndefined();
    const { url, init } = lastRequest();
    expect(url).toBe(`${DEFAULT_API_ORIGIN}/ide/v1/sessions/ab_C-9/context`);
    expect(init.body).toBe('{"files":{"src/a.ts":"x"}}');
  });

  it('pushSessionContext passes a refusal on', async () => {
    fetchMock.mockResolvedValue(json({ error: { message: 'Unknown session' } }, 404));
    await expect(pushSessionContext('t', 'gone', { files: {} })).rejects.toThrow('Unknown session');
  });

  it('generateChatTitle posts the message and returns the title', async () => {
    fetchMock.mockResolvedValue(json({ title: 'Fix the build' }));
    expect(await generateChatTitle('t', 'why does it fail?')).toBe('Fix the build');
    expect(lastRequest().url).toBe(`${DEFAULT_API_ORIGIN}/ide/v1/title`);
    expect(lastRequest().init.body).toBe('{"message":"why does it fail?"}');
  });
});

describe('fetchAvailableModels', () => {
  const model = (id: string, isMaintenance = false) => ({
    id,
    displayName: id,
    description: '',
    badge: null,
    isMaintenance,
  });

  it('returns the server list in order without models under maintenance', async () => {
    fetchMock.mockResolvedValue(json({ models: [model('a'), model('b', true), model('c')] }));
    expect((await fetchAvailableModels('tok')).map((m) => m.id)).toEqual(['a', 'c']);
    const { url, headers } = lastRequest();
    expect(url).toBe(`${DEFAULT_API_ORIGIN}/api/models`);
    expect(headers.get('Authorization')).toBe('Bearer tok');
  });

  it('sends no Authorization header without a token', async () => {
    fetchMock.mockResolvedValue(json({ models: [model('a')] }));
    await fetchAvailableModels();
    expect(lastRequest().headers.has('Authorization')).toBe(false);
  });

  it.each([
    ['every model under maintenance', () => json({ models: [model('a', true)] }), false],
    ['an empty list', () => json({ models: [] }), false],
    ['no models member', () => json({}), false],
    ['a 500 status', () => json({ error: { message: 'down' } }, 500), false],
    ['models that are not a list', () => json({ models: 'a,b' }), true],
    ['a body that is not JSON', () => new Response('nope', { status: 200 }), true],
  ])('falls back to the built-in models on %s', async (_name, response, warns) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fetchMock.mockResolvedValue(response());
    expect(await fetchAvailableModels('t')).toEqual(FALLBACK_MODELS);
    expect(warn.mock.calls.some((c) => c[0] === 'fetchAvailableModels failed, using fallback models:')).toBe(warns);
  });

  it('gives up after 3500 ms without an answer and warns', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fetchMock.mockImplementation(
      (_url, init) =>
        new Promise((_resolve, reject) => {
          init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    );
    const inFlight = fetchAvailableModels('t');
    await vi.advanceTimersByTimeAsync(3499);
    expect(warn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect((await inFlight).map((m) => m.id)).toEqual(['tevo-1.5', 'tevo-2.0', 'tevo-1.0']);
    expect(warn).toHaveBeenCalledWith('fetchAvailableModels failed, using fallback models:', expect.anything());
  });

  it('does not time out a slow body once the headers have arrived', async () => {
    vi.useFakeTimers();
    let push!: (c: ReadableStreamDefaultController<Uint8Array>) => void;
    const body = new ReadableStream<Uint8Array>({ start: (c) => (push = c as never) });
    fetchMock.mockResolvedValue(new Response(body, { status: 200 }));
    const inFlight = fetchAvailableModels('t');
    await vi.advanceTimersByTimeAsync(10_000);
    const ctrl = push as unknown as ReadableStreamDefaultController<Uint8Array>;
    ctrl.enqueue(new TextEncoder().encode(JSON.stringify({ models: [model('slow')] })));
    ctrl.close();
    expect((await inFlight).map((m) => m.id)).toEqual(['slow']);
  });

  it('hands out copies, so a caller cannot change the built-in list', async () => {
    fetchMock.mockImplementation(async () => json({ models: [] }));
    const first = await fetchAvailableModels();
    first[0].displayName = 'changed';
    expect((await fetchAvailableModels())[0].displayName).toBe('Tevo 1.5');
  });
});
