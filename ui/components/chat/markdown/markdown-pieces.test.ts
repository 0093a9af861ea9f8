import { describe, expect, it } from 'vitest';
import { type MarkdownPieces, markdownPieces } from './markdown-pieces';
import { countFences, prepareLines, prepareMarkdownParts, splitMarkdownBlocks } from './prepare-markdown';

const SENTENCE = 'The quick brown fox jumps over the lazy dog, twice over.';

// A coding answer: prose, loose lists, a table, code with blank lines.
const ANSWER = [
  '## Plan\n\nI looked at the **parser**; a `"` in a comment splits tokens.\n',
  '1. Split the tokenizer.\n\n2. Keep positions.\n\n   more of two\n\n3. Test.\n',
  '| Case | Before |\n|---|---|\n| quote | wrong |\n',
  '```ts\nexport function tokenize(text: string) {\n\n  return [];\n}\n```\n',
  '> Note: no state.\n\n- run `npm test`\n- keep the flag\n',
  '    indented code\n\n    more of it\n\nafter\n',
].join('\n');

// The pieces as the whole text gives them.
function whole(content: string) {
  const prepared = prepareMarkdownParts(content);
  return { list: splitMarkdownBlocks(prepared.text), lastOpen: prepared.closedOpenFence };
}

/** Grows the content `step` characters at a time; at every length the pieces must be those of the whole. */
function growEqualsWhole(content: string, step: number): MarkdownPieces {
  let pieces: MarkdownPieces | null = null;
  for (let at = Math.min(step, content.length); ; at = Math.min(at + step, content.length)) {
    const text = content.slice(0, at);
    pieces = markdownPieces(text, pieces);
    const expected = whole(text);
    expect({ at, list: pieces.list, lastOpen: pieces.lastOpen }).toEqual({ at, ...expected });
    if (at === content.length) return pieces;
  }
}

describe('markdownPieces', () => {
  it.each([
    ['a coding answer', ANSWER],
    ['fences repaired on the way', 'Intro\n\n``` here is code\nx = 1\n\ny\n```\n\n´´´py\nz\n´´´\n\nend'],
    ['an unclosed fence at the end', 'Text\n\n```py\nx = 1\n\ny = 2\n'],
    ['four backticks and inline fence marks', 'a ``` b\n\n````\nx\n\n```\n\nc ``` d\n\ne'],
    ['tilde fences', 'p\n\n~~~\na\n\nb\n~~~\n\nq'],
    ['a link definition late in the answer', `${ANSWER}\n[1]: https://example.com\n\nmore [x][1]`],
    ['an answer said twice', `${SENTENCE}\n\n${SENTENCE}\n\nand on`],
    ['list items after blank lines', '- a\n\n- b\n\n  inner\n\n-\n\nx\n\n1\n\n1. y'],
  ])('%s: every length, grown in steps of 1, 5 and 37, gives the pieces of the whole', (_name, content) => {
    for (const step of [1, 5, 37]) growEqualsWhole(content, step);
  });

  it('a growing answer that repeats itself keeps both halves until it ends, then shows once', () => {
    const twice = `${ANSWER}\n${ANSWER}`;
    let pieces: MarkdownPieces | null = null;
    for (let at = 1; at <= twice.length; at++) {
      const text = twice.slice(0, at);
      pieces = markdownPieces(text, pieces, true);
      // The pieces of the whole text, not halved.
      const prepared = prepareLines(text);
      const open = countFences(prepared) % 2 === 1;
      const expected = splitMarkdownBlocks(open ? `${prepared}\n\`\`\`` : prepared);
      expect({ at, list: pieces.list, lastOpen: pieces.lastOpen }).toEqual({ at, list: expected, lastOpen: open });
    }
    expect(markdownPieces(twice, pieces).list).toEqual(whole(twice).list);
    expect(whole(twice).list).toEqual(whole(ANSWER).list);
    // An answer that ends as it grew is kept as it is.
    const grown = markdownPieces(ANSWER, null, true);
    expect(markdownPieces(ANSWER, grown).list).toBe(grown.list);
  });

  it('another text, not a longer one, is made from scratch', () => {
    const first = markdownPieces(ANSWER);
    const other = `${SENTENCE}\n\n${ANSWER}`;
    expect(markdownPieces(other, first).list).toEqual(whole(other).list);
    expect(markdownPieces('short', first).list).toEqual(['short']);
    expect(markdownPieces('', first).list).toEqual([]);
  });

  it('seals the pieces before the last, and keeps them as they were', () => {
    // The last line may still grow (and so join its piece to the one before).
    expect(markdownPieces('one\n\ntwo\n\nthr').sealed).toBe(1);
    const a = markdownPieces('one\n\ntwo\n\nthree\nfo');
    expect(a.sealed).toBe(2);
    const b = markdownPieces('one\n\ntwo\n\nthree\nfour\n\nfive', a);
    expect(b.list).toEqual(['one', 'two', 'three\nfour', 'five']);
    expect(b.list[0]).toBe(a.list[0]);
    expect(b.list[1]).toBe(a.list[1]);
  });

  it('streaming a 100,000-character answer prepares and splits each part of it a bounded number of times', () => {
    let answer = '';
    for (let i = 0; answer.length < 100_000; i++) answer += `${ANSWER.replace('Plan', `Plan ${i}`)}\n`;
    let pieces: MarkdownPieces | null = null;
    let work = 0;
    // About one update a frame at 2,000 characters a second.
    for (let at = 40; at <= answer.length; at += 40) {
      pieces = markdownPieces(answer.slice(0, at), pieces);
      work += pieces.work;
    }
    // Each update handles the answer's end (its last piece), not the whole answer.
    expect(work).toBeLessThan(answer.length * 20);
    expect(pieces?.list).toEqual(whole(answer.slice(0, answer.length - (answer.length % 40))).list);
  });
});
