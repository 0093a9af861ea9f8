'use client';

// What the first answer shown after start needs, done ahead at idle moments:
// the Markdown renderer's code run once (a first run is several times slower
// than the next), the highlighter's grammars of the common languages compiled
// (each is compiled at its first use) and the code face loaded. Otherwise the
// first conversation opened pays for all of it at the click. Each step is
// small and waits for an idle moment of its own, so none holds the page long.

import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import { whenIdle } from '@/lib/idle';
import { highlightCode } from './code-language';
import { MarkdownView } from './MarkdownView';

// The languages whose grammars are compiled ahead, most common first.
export const WARM_LANGUAGES = [
  'typescript',
  'javascript',
  'python',
  'bash',
  'json',
  'cpp',
  'rust',
  'go',
  'java',
  'xml',
  'css',
  'sql',
  'yaml',
  'diff',
];

// A short answer with what answers hold: prose, a list, a table, a quote and code.
const SAMPLE = [
  '## Plan\n\nThe **parser** splits a `"` in a [comment](https://example.com) wrongly.\n',
  '1. Read\n2. Classify\n\n- one\n- two\n',
  '| a | b |\n|---|---|\n| 1 | 2 |\n',
  '> Note: ~~old~~ new.\n',
  '```ts\nconst a: number = 1;\n```\n',
  '```python\ndef f():\n    return 1\n```\n',
].join('\n');

// Code with what most languages' grammars match (keywords, strings, numbers,
// comments, calls), long enough that the highlighter's own code runs hot.
const CODE_SAMPLE = Array.from(
  { length: 12 },
  (_, i) =>
    `// step ${i}: read the "input" and count\nfunction step${i}(text, at = ${i}) {\n  const value = read(text, at) + 0x${i}f; # note\n  if (value > 1.5e3 && !done) return [value, 'ok', null];\n}\n`,
).join('');

const SAMPLE_RENDERS = 3;
const CODE_FACES = ['400 12px "IBM Plex Mono"', '500 12px "IBM Plex Mono"'];

/** Longest wait for an idle moment before a step runs anyway. */
export const WARM_STEP_IDLE_LIMIT_MS = 3000;

/** The warm-up's steps, in order. */
export function warmUpSteps(doc: Document): (() => void)[] {
  const steps: (() => void)[] = [
    () => {
      for (const face of CODE_FACES) doc.fonts?.load(face).catch(() => undefined);
    },
  ];
  for (const language of WARM_LANGUAGES) steps.push(() => highlightCode(CODE_SAMPLE, language, false));
  // The renderer, a few times, in an element outside the page: nothing is laid out or drawn.
  for (let i = 0; i < SAMPLE_RENDERS; i++) {
    let root: Root | null = null;
    steps.push(() => {
      root = createRoot(doc.createElement('div'));
      const shown = root;
      flushSync(() => shown.render(<MarkdownView content={`${SAMPLE}\n${i}`} />));
    });
    steps.push(() => root?.unmount());
  }
  return steps;
}

// Once a page: what is warm stays warm.
let warmed = false;

/**
 * Runs the steps, each at an idle moment of its own, once a page; returns a
 * function that stops the rest (they run again at the next call).
 */
export function warmUpAnswers(win: Window = window): () => void {
  if (warmed) return () => undefined;
  const steps = warmUpSteps(win.document);
  let next = 0;
  let stopped = false;
  let cancel: () => void = () => undefined;
  const schedule = () => {
    if (next >= steps.length) {
      warmed = true;
      return;
    }
    cancel = whenIdle(run, WARM_STEP_IDLE_LIMIT_MS, win);
  };
  const run = () => {
    if (stopped) return;
    try {
      steps[next++]();
    } catch {
      // What failed here is done again, and reported, where it is used.
    }
    schedule();
  };
  schedule();
  return () => {
    stopped = true;
    cancel();
  };
}
