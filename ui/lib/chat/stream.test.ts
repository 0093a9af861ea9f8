import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SELECTED_BACKEND_URL_KEY } from '@/lib/backend-client';
import { createEventStreamParser, type StreamCallbacks, type StreamEvent, streamChat } from './stream';
import { DEFAULT_API_ORIGIN } from '@/lib/config';
import { readContract } from '@/test-support/contract';

const enc = new TextEncoder();

// A stream with every kind of block, two-byte and four-byte characters included.
const STREAM =
  'event: content\ndata: {"text":"Grüße "}\n\n' +
  'event: reasoning\ndata: {"text":"thinking…"}\n\n' +
  ': a comment\nid: 7\nretry: 10\nevent: content\ndata: {"text":"🚀 go"}\n\n' +
  'event: ping\ndata: {}\n\n' +
  'data: {"text":"untyped"}\n\n' +
  'event: done\ndata: {}\n\n' +
  'event: content\ndata: {"text":"after done"}\n\n';

const EXPECTED = [
  ['content', 'Grüße '],
  ['reasoning', 'thinking…'],
  ['content', '🚀 go'],
  ['done'],
  ['content', 'after done'],
];

function recorder() {
  const calls: string[][] = [];
  const callbacks: StreamCallbacks = {
    onContent: (t) => calls.push(['content', t]),
    onReasoning: (t) => calls.push(['reasoning', t]),
    onDone: () => calls.push(['done']),
    onError: (m) => calls.push(['error', m]),
  };
  return { calls, callbacks };
}

function streamResponse(chunks: Uint8Array[], init: ResponseInit = { status: 200 }): Response {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(chunk);
      c.close();
    },
  });
  return new Response(body, init);
}

function cut(bytes: Uint8Array, size: number): Uint8Array[] {
  const out: Uint8Array[] = [];
  for (let i = 0; i < bytes.length; i += size) out.push(bytes.slice(i, i + size));
  return out;
}

function cutAt(bytes: Uint8Array, positions: number[]): Uint8Array[] {
  const out: Uint8Array[] = [];
  let from = 0;
  for (const p of [...positions, bytes.length]) {
    out.push(bytes.slice(from, p));
    from = p;
  }
  return out;
}

const fetchMock = vi.fn<typeof fetch>();
beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
});

async function run(chunks: Uint8Array[], callbacks = recorder()) {
  fetchMock.mockResolvedValue(streamResponse(chunks));
  await streamChat({
    token: 'tok',
    sessionId: 'sess',
    messages: [{ role: 'user', content: 'hi' }],
    callbacks: callbacks.callbacks,
  });
  return callbacks.calls;
}

/** The events the parser hands on for these chunks, as [type, data]. */
function parse(chunks: Uint8Array[]): [string, string][] {
  const seen: [string, string][] = [];
  const parser = createEventStreamParser((e: StreamEvent) => seen.push([e.type, e.data]));
  for (const chunk of chunks) parser.push(chunk);
  return seen;
}

describe('event stream chunking', () => {
  const bytes = enc.encode(STREAM);
  const umlaut = bytes.indexOf(0xc3); // first byte of "ü"
  const rocket = bytes.indexOf(0xf0); // first byte of the 4-byte emoji
  const separator = STREAM.indexOf('\n\n');

  it.each([
    ['one chunk', [bytes]],
    ['one byte at a time', cut(bytes, 1)],
    ['three bytes at a time', cut(bytes, 3)],
    ['seven bytes at a time', cut(bytes, 7)],
    ['inside a two-byte character', cutAt(bytes, [umlaut + 1])],
    ['inside a four-byte character, at every byte', cutAt(bytes, [rocket + 1, rocket + 2, rocket + 3])],
    ['between the two line feeds of a separator', cutAt(bytes, [separator + 1])],
    ['with empty chunks between', [bytes.slice(0, 10), new Uint8Array(0), bytes.slice(10)]],
  ])('%s gives the same events', async (_name, chunks) => {
    expect(await run(chunks)).toEqual(EXPECTED);
  });

  it.each([
    ['CR LF', '\r\n'],
    ['CR', '\r'],
  ])('%s line ends give the same events, cut anywhere in two', (_name, end) => {
    const lf = parse([bytes]);
    const other = enc.encode(STREAM.replace(/\n/g, end));
    for (let i = 0; i <= other.length; i++) expect(parse(cutAt(other, [i]))).toEqual(lf);
  });

  it('a CR LF cut between its bytes, an empty chunk between them, is one line end', () => {
    const crlf = enc.encode(STREAM.replace(/\n/g, '\r\n'));
    for (let i = crlf.indexOf(13); i >= 0; i = crlf.indexOf(13, i + 1)) {
      expect(parse([crlf.slice(0, i + 1), new Uint8Array(0), crlf.slice(i + 1)])).toEqual(parse([bytes]));
    }
  });
});

describe('event blocks', () => {
  it('a body that ends inside a block drops that block', async () => {
    expect(
      await run([enc.encode('event: content\ndata: {"text":"a"}\n\nevent: content\ndata: {"text":"b"}\n')]),
    ).toEqual([['content', 'a']]);
  });

  it.each([
    ['an error with its text', 'event: error\ndata: {"error":"Quota exceeded"}\n\n', [['error', 'Quota exceeded']]],
    ['an error without text', 'event: error\ndata: {}\n\n', [['error', 'Stream error']]],
    ['an error with an empty text', 'event: error\ndata: {"error":""}\n\n', [['error', 'Stream error']]],
    ['done with an empty object', 'event: done\ndata: {}\n\n', [['done']]],
    ['done without data', 'event: done\n\n', []],
    [
      'a block that is not JSON, then a good one',
      'event: content\ndata: {nope\n\nevent: content\ndata: {"text":"ok"}\n\n',
      [['content', 'ok']],
    ],
  ])('%s', async (_name, text, expected) => {
    expect(await run([enc.encode(text)])).toEqual(expected);
  });

  it('drops reasoning when the caller gives no handler', async () => {
    const { calls, callbacks } = recorder();
    delete callbacks.onReasoning;
    await run([enc.encode('event: reasoning\ndata: {"text":"r"}\n\nevent: content\ndata: {"text":"c"}\n\n')], {
      calls,
      callbacks,
    });
    expect(calls).toEqual([['content', 'c']]);
  });

  it('keeps reading when a callback throws', async () => {
    const { calls, callbacks } = recorder();
    callbacks.onContent = (t) => {
      calls.push(['content', t]);
      if (t === 'a') throw new Error('view failed');
    };
    await run([enc.encode('event: content\ndata: {"text":"a"}\n\nevent: content\ndata: {"text":"b"}\n\n')], {
      calls,
      callbacks,
    });
    expect(calls).toEqual([
      ['content', 'a'],
      ['content', 'b'],
    ]);
  });

  it('the parser hands on each block as soon as its blank line arrives', () => {
    const seen: string[] = [];
    const parser = createEventStreamParser((e) => seen.push(e.data));
    parser.push(enc.encode('data: 1\n'));
    expect(seen).toEqual([]);
    parser.push(enc.encode('\ndata: 2'));
    expect(seen).toEqual(['1']);
  });
});

describe('streamChat request', () => {
  it('posts the chat request to the chosen node with the stream headers', async () => {
    localStorage.setItem(SELECTED_BACKEND_URL_KEY, 'https://eu.example.com/');
    fetchMock.mockResolvedValue(streamResponse([]));
    const controller = new AbortController();
    const messages = [
      { role: 'user' as const, content: 'hi', id: 'm1', createdAt: 1 },
      { role: 'assistant' as const, content: 'hello', toolCall: { tool: 'x' } },
    ];
    await streamChat({
      token: 'tok',
      sessionId: 'sess_1',
      messages,
      callbacks: recorder().callbacks,
      signal: controller.signal,
      model: 'tevo-2.0',
      thinkingLevel: 'high',
    });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('https://eu.example.com/ide/v1/sessions/sess_1/chat');
    expect(init?.method).toBe('POST');
    expect(init?.signal).toBe(controller.signal);
    const headers = new Headers(init?.headers);
    expect(headers.get('Authorization')).toBe('Bearer tok');
    expect(headers.get('Content-Type')).toBe('application/json');
    expect(headers.get('Accept')).toBe('text/event-stream');
    expect(init?.body).toBe(
      '{"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}],"model":"tevo-2.0","thinkingLevel":"high"}',
    );
  });

  it('leaves the model out when none is chosen', async () => {
    fetchMock.mockResolvedValue(streamResponse([]));
    await streamChat({
      token: 'tok',
      sessionId: 's',
      messages: [],
      callbacks: recorder().callbacks,
      model: '',
      thinkingLevel: 'middle',
    });
    expect(fetchMock.mock.calls[0][0]).toBe(`${DEFAULT_API_ORIGIN}/ide/v1/sessions/s/chat`);
    expect(fetchMock.mock.calls[0][1]?.body).toBe('{"messages":[],"thinkingLevel":"middle"}');
  });

  it.each([
    [
      '401 with error.message',
      () => new Response('{"error":{"message":"Token expired"}}', { status: 401, statusText: 'Unauthorized' }),
      'Token expired',
    ],
    ['502 with an HTML body', () => new Response('<html>', { status: 502, statusText: 'Bad Gateway' }), 'Bad Gateway'],
    [
      '502 with an HTML body and no status text',
      () => new Response('<html>', { status: 502 }),
      'Chat request failed (502)',
    ],
    [
      '500 with JSON but no message',
      () => new Response('{"error":"x"}', { status: 500, statusText: 'Oops' }),
      'Chat request failed (500)',
    ],
    ['200 without a body', () => new Response(null, { status: 200, statusText: 'OK' }), 'OK'],
    ['200 without a body or status text', () => new Response(null, { status: 200 }), 'Chat request failed (200)'],
  ])('a refusal (%s) reports once and completes', async (_name, response, message) => {
    fetchMock.mockResolvedValue(response());
    const { calls, callbacks } = recorder();
    await expect(streamChat({ token: 't', sessionId: 's', messages: [], callbacks })).resolves.toBeUndefined();
    expect(calls).toEqual([['error', message]]);
  });

  it('a network failure rejects without calling back', async () => {
    fetchMock.mockRejectedValue(new TypeError('Failed to fetch'));
    const { calls, callbacks } = recorder();
    await expect(streamChat({ token: 't', sessionId: 's', messages: [], callbacks })).rejects.toThrow(
      'Failed to fetch',
    );
    expect(calls).toEqual([]);
  });

  it('a read failure in the middle rejects after the events already complete', async () => {
    let n = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(c) {
        if (n++ === 0) c.enqueue(enc.encode('event: content\ndata: {"text":"a"}\n\nevent: content\ndata: {"te'));
        else c.error(new DOMException('The operation was aborted.', 'AbortError'));
      },
    });
    fetchMock.mockResolvedValue(new Response(body, { status: 200 }));
    const { calls, callbacks } = recorder();
    await expect(streamChat({ token: 't', sessionId: 's', messages: [], callbacks })).rejects.toThrow('aborted');
    expect(calls).toEqual([['content', 'a']]);
  });
});

describe('the shared stream transcripts (tests/contract/chat-stream.json)', () => {
  type Heard = [string, ...string[]][];
  const contract = readContract<{
    events: { write: string[]; sse: string; heard: Heard }[];
    transcripts: { name: string; sse: string; heard: Heard }[];
  }>('chat-stream.json');
  const cases = [
    ...contract.events.map((e) => [`the backend's ${e.write.join(' ')}`, e.sse, e.heard] as const),
    ...contract.transcripts.map((t) => [t.name, t.sse, t.heard] as const),
  ];

  it.each(cases)('%s is heard as written, whole and a byte at a time', async (_name, sse, heard) => {
    const bytes = enc.encode(sse);
    expect(await run([bytes])).toEqual(heard);
    expect(await run(cut(bytes, 1))).toEqual(heard);
  });
});

describe('reading lines into events (tests/contract/chat-stream.json, as the native reader reads them)', () => {
  const { reading } = readContract<{ reading: { name: string; sse: string; events: [string, string][] }[] }>(
    'chat-stream.json',
  );

  it.each(reading.map((r) => [r.name, r.sse, r.events] as const))(
    '%s: whole, a byte at a time and cut anywhere in two',
    (_name, sse, events) => {
      const bytes = enc.encode(sse);
      expect(parse([bytes])).toEqual(events);
      expect(parse(cut(bytes, 1))).toEqual(events);
      for (let i = 0; i <= bytes.length; i++) expect(parse(cutAt(bytes, [i]))).toEqual(events);
    },
  );
});
