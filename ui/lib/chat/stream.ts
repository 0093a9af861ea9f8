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

/**
 * Incremental reader of the answer's event stream, line by line as the native
 * programs' reader does: LF, CR and CRLF end a line (a CRLF may be cut between
 * two chunks), the field name is what stands before the first colon and one
 * space after it is dropped, several data lines join with "\n", and a blank
 * line hands the event on when it has data ("message" when no event was
 * named). Bytes may be cut anywhere, inside a character too; only the
 * unfinished line is kept between chunks, and an event the body ends inside
 * is dropped.
 */
export function createEventStreamParser(onEvent: (event: StreamEvent) => void) {
  const decoder = new TextDecoder('utf-8');
  const lineEnd = /\r\n|\r|\n/g;
  let partial = '';
  let afterCr = false; // the last chunk ended in CR: an LF first in the next belongs to it
  let type = '';
  let data = '';
  let hasData = false;

  const takeLine = (line: string) => {
    if (line === '') {
      if (hasData) onEvent({ type: type || 'message', data });
      type = '';
      data = '';
      hasData = false;
      return;
    }
    if (line[0] === ':') return; // a comment: keep-alive
    const colon = line.indexOf(':');
    const name = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value[0] === ' ') value = value.slice(1);
    if (name === 'event') type = value;
    else if (name === 'data') {
      data = hasData ? `${data}\n${value}` : value;
      hasData = true;
    }
  };

  return {
    push(chunk: Uint8Array) {
      let text = decoder.decode(chunk, { stream: true });
      if (text === '') return;
      if (afterCr && text[0] === '\n') text = text.slice(1);
      afterCr = false;
      let from = 0;
      lineEnd.lastIndex = 0;
      for (let m = lineEnd.exec(text); m; m = lineEnd.exec(text)) {
        const line = partial + text.slice(from, m.index);
        partial = '';
        from = lineEnd.lastIndex;
        afterCr = m[0] === '\r' && from === text.length;
        takeLine(line);
      }
      partial += text.slice(from);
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
