// An 8,000-character answer streamed into the chat's Markdown view in
// 4-character chunks (one render per chunk, as when chunks arrive slower than
// frames), against one render of the finished answer. Also the same stream
// rendered as one document at every chunk, the way a plain Markdown view
// would, to show what the piecewise rendering saves.
//
// Run: bench/chat-render/run.sh

import { act } from 'react';
import { createRoot } from 'react-dom/client';
import Markdown from 'react-markdown';
import { it } from 'vitest';
import { MARKDOWN_COMPONENTS, MarkdownView, REMARK_PLUGINS } from '@/components/chat/markdown/MarkdownView';
import { prepareMarkdown } from '@/components/chat/markdown/prepare-markdown';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const CHUNK = 4;
const TARGET = 8000;
const RUNS = 3;

// A typical coding answer: prose, lists, a table and labelled code blocks.
function answer(): string {
  const sections = [
    '## Plan\n\nI looked at the parser and the tests. The fault is in how **tokens** are split when a `"` appears inside a comment; here is what I would change.\n',
    '1. Split the tokenizer into a *reader* and a *classifier*.\n2. Keep the position of every token, so errors can point at the source.\n3. Add tests for the cases below.\n',
    '| Case | Before | After |\n|---|---|---|\n| quote in comment | wrong | right |\n| empty file | crash | empty list |\n| CRLF | wrong lines | right lines |\n',
    '```ts\nexport function tokenize(text: string): Token[] {\n  const out: Token[] = [];\n  let at = 0;\n  while (at < text.length) {\n    const token = readToken(text, at);\n    out.push(token);\n    at = token.end;\n  }\n  return out;\n}\n```\n',
    'The reader only moves forward, so it cannot loop. A comment ends at the line end, whatever it holds:\n',
    '```python\ndef read_comment(text, at):\n    end = text.find("\\n", at)\n    return len(text) if end < 0 else end\n```\n',
    '> Note: the classifier keeps no state between tokens.\n\n- run `npm test` after each step\n- keep the old behaviour behind a flag until the tests pass\n',
    '```bash\nnpm test -- --run tokenizer\ngit diff --stat\n```\n',
  ];
  let text = '';
  for (let i = 0; text.length < TARGET; i++) text += `${sections[i % sections.length]}\n`;
  return text.slice(0, TARGET);
}

function WholeDocument({ content }: { content: string }) {
  return (
    <div>
      <Markdown remarkPlugins={REMARK_PLUGINS} components={MARKDOWN_COMPONENTS}>
        {prepareMarkdown(content)}
      </Markdown>
    </div>
  );
}

type View = (content: string, streaming: boolean) => React.ReactElement;
const pieces: View = (content, streaming) => <MarkdownView content={content} streaming={streaming} />;
const whole: View = (content) => <WholeDocument content={content} />;

/** Milliseconds to render and commit one element into a fresh root (layout read included). */
function renderOnce(view: View, content: string): number {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  const t0 = performance.now();
  act(() => root.render(view(content, false)));
  void host.offsetHeight;
  const ms = performance.now() - t0;
  act(() => root.unmount());
  host.remove();
  return ms;
}

/** Total milliseconds of rendering while the answer streams, chunk by chunk, then once finished. */
function renderStream(view: View, text: string): number {
  const host = document.createElement('div');
  document.body.appendChild(host);
  const root = createRoot(host);
  let total = 0;
  for (let at = CHUNK; ; at += CHUNK) {
    const last = at >= text.length;
    const t0 = performance.now();
    act(() => root.render(view(text.slice(0, Math.min(at, text.length)), !last)));
    void host.offsetHeight;
    total += performance.now() - t0;
    if (last) break;
  }
  const t0 = performance.now();
  act(() => root.render(view(text, false)));
  total += performance.now() - t0;
  act(() => root.unmount());
  host.remove();
  return total;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

it('streamed rendering against one rendering of the final answer', () => {
  const text = answer();
  // Warm up: grammars, the parser and the JIT.
  renderOnce(pieces, text);
  renderOnce(whole, text);

  const ref: number[] = [];
  const streamed: number[] = [];
  const plain: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    ref.push(renderOnce(pieces, text));
    streamed.push(renderStream(pieces, text));
  }
  plain.push(renderStream(whole, text));
  const r = median(ref);
  const s = median(streamed);
  const p = median(plain);
  const chunks = Math.ceil(text.length / CHUNK);
  const lines = [
    `answer: ${text.length} characters in ${chunks} chunks of ${CHUNK} (jsdom; one render per chunk)`,
    `one render of the final answer (reference): ${r.toFixed(1)} ms`,
    `streamed, piecewise view: ${s.toFixed(0)} ms total, ${(s / chunks).toFixed(2)} ms per chunk`,
    `streamed, whole document at every chunk: ${p.toFixed(0)} ms total`,
    `ratio streamed / reference: ${(s / r).toFixed(1)}x (goal: at most 3x)`,
    `ratio whole document / reference: ${(p / r).toFixed(1)}x`,
  ];
  console.log(lines.join('\n'));
});
