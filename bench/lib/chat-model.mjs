// What the chat benches stream and show: a stand-in model provider (an
// OpenAI-compatible chat-completions endpoint on the loopback) that streams
// the answer it is given at a set pace through the real backend, the backend
// started on it, and the texts: a typical coding answer of any length and
// stored conversations of any size.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startBackend } from '../../tests/e2e/lib/backend.mjs';

// A typical coding answer: prose, lists, a table and labelled code blocks.
const SECTIONS = [
  '## Plan\n\nI looked at the parser and the tests. The fault is in how **tokens** are split when a `"` appears inside a comment; here is what I would change.\n',
  '1. Split the tokenizer into a *reader* and a *classifier*.\n2. Keep the position of every token, so errors can point at the source.\n3. Add tests for the cases below.\n',
  '| Case | Before | After |\n|---|---|---|\n| quote in comment | wrong | right |\n| empty file | crash | empty list |\n| CRLF | wrong lines | right lines |\n',
  '```ts\nexport function tokenize(text: string): Token[] {\n  const out: Token[] = [];\n  let at = 0;\n  while (at < text.length) {\n    const token = readToken(text, at);\n    out.push(token);\n    at = token.end;\n  }\n  return out;\n}\n```\n',
  'The reader only moves forward, so it cannot loop. A comment ends at the line end, whatever it holds:\n',
  '```python\ndef read_comment(text, at):\n    end = text.find("\\n", at)\n    return len(text) if end < 0 else end\n```\n',
  '> Note: the classifier keeps no state between tokens.\n\n- run `npm test` after each step\n- keep the old behaviour behind a flag until the tests pass\n',
  '```bash\nnpm test -- --run tokenizer\ngit diff --stat\n```\n',
];

/** An answer of exactly `chars` characters (its last block may be cut). */
export function answerText(chars, salt = 0) {
  let text = '';
  for (let i = salt; text.length < chars; i++) text += `${SECTIONS[i % SECTIONS.length]}\n`;
  return text.slice(0, chars);
}

/**
 * A stored conversation of about `bytes` bytes of JSON: prompts and answers of
 * ~10 KB in turn; the last answer ends with `marker` (so a bench can tell it
 * is on screen). Conversations of another `salt` hold other texts (a page
 * that shows one after the other cannot keep what it drew for the first).
 */
export function conversation(bytes, { answerChars = 10000, marker = '', salt = 0 } = {}) {
  const messages = [];
  let size = 2;
  const t0 = Date.UTC(2026, 0, 5, 9);
  for (let i = 0; size < bytes; i++) {
    const m =
      i % 2 === 0
        ? { role: 'user', content: `Question ${i / 2 + 1}: how does the tokenizer treat quotes in comments?`, createdAt: t0 + i * 60000 }
        : { role: 'assistant', content: answerText(Math.min(answerChars, bytes - size), i + salt), createdAt: t0 + i * 60000 };
    messages.push(m);
    size += JSON.stringify(m).length + 1;
  }
  // A conversation ends with an answer.
  if (messages[messages.length - 1].role === 'user') messages.pop();
  if (marker) messages[messages.length - 1].content += `\n\n${marker}`;
  return messages;
}

/**
 * The stand-in provider: `next(text, charsPerSecond)` sets what the next chat
 * streams; it streams deltas of 4 characters (a token), as many as are due
 * every 10 ms, then [DONE]. Title requests get "Bench".
 */
export async function startModel() {
  let answer = { text: 'Hello.', charsPerSecond: 2000 };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      let stream = false;
      try {
        stream = JSON.parse(body).stream === true;
      } catch {
        /* a title request */
      }
      if (!stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'Bench' } }] }));
        return;
      }
      const { text, charsPerSecond } = answer;
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      const t0 = performance.now();
      let sent = 0;
      const tick = () => {
        const due = Math.min(text.length, Math.floor(((performance.now() - t0) * charsPerSecond) / 1000));
        let out = '';
        for (; sent < due; sent += 4) {
          out += `data: ${JSON.stringify({ choices: [{ delta: { content: text.slice(sent, Math.min(sent + 4, text.length)) } }] })}\n\n`;
        }
        sent = Math.min(sent, text.length);
        if (out) res.write(out);
        if (sent >= text.length) {
          res.end('data: [DONE]\n\n');
          return;
        }
        setTimeout(tick, 10);
      };
      tick();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    next(text, charsPerSecond = 2000) {
      answer = { text, charsPerSecond };
    },
    stop: () => new Promise((r) => server.close(r)),
  };
}

/** The real backend answering every chat with the stand-in provider. */
export async function startBackendOn(model, scratch) {
  const models = path.join(scratch, 'models.json');
  const key = path.join(scratch, 'model.key');
  fs.writeFileSync(
    models,
    JSON.stringify([{ id: 'tevo-bench', displayName: 'Bench', description: 'bench', provider: 'upstream', upstreamModel: 'bench' }]),
  );
  fs.writeFileSync(key, 'bench-key\n', { mode: 0o600 });
  return startBackend({ args: ['--models', models, '--upstream-url', model.url, '--upstream-key-file', key] });
}
