import { getApiBaseUrl } from '@/lib/backend-client';

export type ThinkingLevel = 'low' | 'middle' | 'high' | 'max' | 'super';

export type ChatRequestMessage = { role: 'user' | 'assistant'; content: string };

export type ChatRequest = {
  messages: ChatRequestMessage[];
  model?: string;
  thinkingLevel?: ThinkingLevel;
};

export type StreamCallbacks = {
  onContent: (text: string) => void;
  onReasoning?: (text: string) => void;
  onDone: () => void;
  onError: (message: string) => void;
};

export type StreamEvent = { type: string; data: string };

/** One chat turn: where it goes, what it sends, and who hears the answer. */
export type StreamChatOptions = {
  token: string;
  sessionId: string;
  /** The conversation so far, oldest first; only role and content are sent. */
  messages: ReadonlyArray<{ role: ChatRequestMessage['role']; content: string }>;
  callbacks: StreamCallbacks;
  signal?: AbortSignal;
  /** Left out of the request when empty. */
  model?: string | null;
  thinkingLevel?: ThinkingLevel;
};

const EVENT_PREFIX = 'event: ';
const DATA_PREFIX = 'data: ';

/** Reads one block of lines; empty data means "no event". */
export function parseEventBlock(block: string): StreamEvent | null {
  let type = 'message';
  let data = '';
  for (const line of block.split('\n')) {
    if (line.startsWith(EVENT_PREFIX)) type = line.slice(EVENT_PREFIX.length).trim();
    else if (line.startsWith(DATA_PREFIX)) data += line.slice(DATA_PREFIX.length);
  }
  return data === '' ? null : { type, data };
}

/**
 * Incremental parser of the answer's event stream. Bytes may be cut anywhere,
 * inside a character or a separator; a block is handed on once its blank line
 * has arrived, and an unfinished tail at the end is dropped.
 */
export function createEventStreamParser(onEvent: (event: StreamEvent) => void) {
  const decoder = new TextDecoder('utf-8');
  let buffer = '';
  return {
    push(chunk: Uint8Array) {
      buffer += decoder.decode(chunk, { stream: true });
      const parts = buffer.split('\n\n');
      buffer = parts.pop() ?? '';
      for (const part of parts) {
        const event = parseEventBlock(part);
        if (event) onEvent(event);
      }
    },
  };
}

function dispatch(event: StreamEvent, callbacks: StreamCallbacks) {
  let payload: unknown;
  try {
    payload = JSON.parse(event.data);
  } catch {
    return;
  }
  const p = (payload ?? {}) as { text?: unknown; error?: unknown };
  switch (event.type) {
    case 'content':
      if (typeof p.text === 'string') callbacks.onContent(p.text);
      break;
    case 'reasoning':
      if (typeof p.text === 'string') callbacks.onReasoning?.(p.text);
      break;
    case 'done':
      callbacks.onDone();
      break;
    case 'error':
      callbacks.onError(typeof p.error === 'string' && p.error !== '' ? p.error : 'Stream error');
      break;
    default:
      break;
  }
}

/**
 * Sends one chat turn and feeds the streamed answer to the callbacks. A refused
 * request reports once through onError and returns; a network failure or an
 * abort rejects without calling anything.
 */
export async function streamChat({
  token,
  sessionId,
  messages,
  callbacks,
  signal,
  model,
  thinkingLevel,
}: StreamChatOptions): Promise<void> {
  const body: ChatRequest = {
    messages: messages.map((m) => ({ role: m.role, content: m.content })),
    model: model || undefined,
    thinkingLevel,
  };
  const res = await fetch(`${getApiBaseUrl()}/ide/v1/sessions/${sessionId}/chat`, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${token}`,
      'Content-Type': 'application/json',
      Accept: 'text/event-stream',
    },
    body: JSON.stringify(body),
    signal,
  });

  if (!res.ok || !res.body) {
    let message: unknown;
    try {
      message = ((await res.json()) as { error?: { message?: unknown } } | null)?.error?.message;
    } catch {
      message = res.statusText;
    }
    try {
      callbacks.onError(
        typeof message === 'string' && message !== '' ? message : `Chat request failed (${res.status})`,
      );
    } catch {
      // the caller's handler failing must not turn a refusal into a rejection
    }
    return;
  }

  const parser = createEventStreamParser((event) => {
    try {
      dispatch(event, callbacks);
    } catch {
      // a failing callback must not stop the stream
    }
  });
  const reader = res.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (value) parser.push(value);
  }
}
