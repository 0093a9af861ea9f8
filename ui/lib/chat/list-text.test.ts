import { describe, expect, it, vi } from 'vitest';
import { ListTexts, sharedPrefix } from './list-text';

const m = (content: string, createdAt = 1) => ({ role: 'user', content, createdAt });

describe('ListTexts', () => {
  const a = m('a');
  const b = m('b "quoted" \u00e9\u2014');
  const c = m('c\n', 3);
  // Each case: the lists one session saves in turn.
  it.each<[string, unknown[][]]>([
    ['a growing list', [[], [a], [a, b], [a, b, c]]],
    [
      'a last record replaced as an answer streams',
      [
        [a, b],
        [a, m('x')],
        [a, m('xy')],
        [a, m('xyz')],
      ],
    ],
    ['a list cut short and grown again', [[a, b, c], [a], [a, c, b]]],
    ['a list that starts elsewhere', [[a, b], [c, a, b], []]],
    [
      'values JSON writes as null',
      [
        [undefined, a],
        [undefined, a, () => 1, null, 3],
      ],
    ],
  ])('writes each list of %s as JSON.stringify does', (_name, lists) => {
    const texts = new ListTexts();
    for (const list of lists) expect(texts.text('s', list)).toBe(JSON.stringify(list));
  });

  it('builds on the last text: the records it shares are not serialized again', () => {
    const texts = new ListTexts();
    const d = m('d');
    texts.text('s', [a, b]);
    const want = JSON.stringify([a, b, d]);
    const spy = vi.spyOn(JSON, 'stringify');
    const text = texts.text('s', [a, b, d]);
    expect(spy.mock.calls).toEqual([[d]]);
    spy.mockRestore();
    expect(text).toBe(want);
  });

  it('keeps sessions apart, and builds nothing at or past the limit', () => {
    const texts = new ListTexts();
    texts.text('s', [a]);
    expect(texts.text('t', [b])).toBe(JSON.stringify([b]));
    const length = JSON.stringify([a, b]).length;
    expect(texts.text('s', [a, b], length)).toBeNull();
    expect(texts.text('s', [a, b], length + 1)).toBe(JSON.stringify([a, b]));
  });

  it('keeps the texts of the sessions used last only, and writes a session let go whole again', () => {
    const texts = new ListTexts(2);
    const lists = Array.from({ length: 50 }, (_, i) => [a, m(`answer ${i}`)]);
    for (const [i, list] of lists.entries()) texts.text(`s${i}`, list);
    expect(texts.size).toBe(2);
    texts.text('s48', [...(lists[48] as unknown[]), c]);
    expect(texts.size).toBe(2);
    for (const i of [0, 48, 49]) {
      const list = [...(lists[i] as unknown[]), b];
      expect(texts.text(`s${i}`, list)).toBe(JSON.stringify(list));
    }
    expect(texts.size).toBe(2);
  });
});

describe('sharedPrefix', () => {
  const a = m('a');
  const b = m('b');
  it.each<[string, unknown[], unknown[], number]>([
    ['the same records', [a, b], [a, b], 2],
    ['a longer list', [a], [a, b], 1],
    ['equal records that are not the same', [a, b], [a, m('b')], 1],
    ['nothing shared', [a], [b, a], 0],
    ['equal numbers', [1, 2], [1, 3], 1],
  ])('counts %s', (_name, x, y, n) => {
    expect(sharedPrefix(x, y)).toBe(n);
  });
});
