import { describe, expect, it } from 'vitest';
import { joinClassNames } from './cn';

describe('joinClassNames', () => {
  it.each([
    [['p-2', false, { 'text-white': true, hidden: false }, 'p-4'], 'text-white p-4'],
    [['a', null, undefined, 0, '', ['b', ['c']]], 'a b c'],
    [['px-2 py-1', 'px-4'], 'py-1 px-4'],
    [['bg-[var(--bg)]', 'bg-white/8'], 'bg-white/8'],
    [[7, 'x'], '7 x'],
  ])('joins %j as %j', (parts, expected) => {
    expect(joinClassNames(...parts)).toBe(expected);
  });
});
