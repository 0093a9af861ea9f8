import { describe, expect, it } from 'vitest';
import { codeRanges, insideCode } from './code-spans';

// The code of a text, as the pieces it covers.
const code = (text: string) => codeRanges(text).map((r) => text.slice(r.start, r.end));

describe('codeRanges', () => {
  it.each<[string, string, string[]]>([
    ['no code', 'plain <b>text</b>', []],
    ['inline code', 'a `x` b ``y`` c', ['`x`', '``y``']],
    ['a longer run holds a shorter one', 'a `` x ` y `` b', ['`` x ` y ``']],
    ['an unmatched run is text, a later pair is code', 'a `` b `c` d', ['`c`']],
    ['inline code across a line end', 'a `x\ny` b', ['`x\ny`']],
    ['inline code does not cross a blank line', 'a `x\n\ny` b', []],
    ['a fenced block, whole lines', 'a\n```js\nx\n```\nb', ['```js\nx\n```']],
    ['a tilde fence', '~~~\nx\n~~~', ['~~~\nx\n~~~']],
    ['a fence closes only with its own mark and length', '````\n```\n~~~~\n````\nz', ['````\n```\n~~~~\n````']],
    ['an open fence runs to the end', 'a\n```\nx `y`', ['```\nx `y`']],
    [
      'a fence in a list item or a quote',
      '- ```\n  x\n  ```\n> ```\n> y\n> ```',
      ['- ```\n  x\n  ```', '> ```\n> y\n> ```'],
    ],
    ['a fence indented under a numbered item', '1. ```\n   x\n   ```', ['1. ```\n   x\n   ```']],
    ['backticks in a backtick info string make no fence', '```a`b\nc', []],
    [
      'an acute-accent fence, as the display reads it',
      '\u00b4\u00b4\u00b4\nx\n\u00b4\u00b4\u00b4',
      ['\u00b4\u00b4\u00b4\nx\n\u00b4\u00b4\u00b4'],
    ],
    ['an inline span stops before a fence', 'a `x\n```\n`y\n```', ['```\n`y\n```']],
    [
      'a closed element is opaque: its backticks open nothing',
      '`a` <mcp_call tool="x">{"c":"`"}</mcp_call> `b`',
      ['`a`', '`b`'],
    ],
    ['a fence inside a closed element is no fence', '<mcp_call tool="w">{"content":"\n```\n"}</mcp_call>\nafter', []],
    ['an unclosed element is text', '<mcp_call tool="x">`y`', ['`y`']],
    [
      'code that begins first holds an element',
      '`<mcp_call tool="x">{}</mcp_call>`',
      ['`<mcp_call tool="x">{}</mcp_call>`'],
    ],
    ['an empty text', '', []],
  ])('%s', (_name, text, expected) => {
    expect(code(text)).toEqual(expected);
  });

  // A scan that measured the paragraph or searched to its end for every run
  // would take minutes on these, not the test's few seconds.
  it('reads many unmatched runs and many spans of one paragraph', () => {
    const runs = Array.from({ length: 400 }, (_, i) => '`'.repeat(i + 1)).join(' x ');
    expect(code(runs)).toEqual([]);
    expect(codeRanges('`a` '.repeat(50000))).toHaveLength(50000);
  });
});

describe('insideCode', () => {
  it.each<[number, boolean]>([
    [0, false],
    [2, true],
    [5, true],
    [6, false],
    [9, true],
    [12, false],
  ])('position %i', (at, expected) => {
    const ranges = codeRanges('a `xy` b `z` c');
    expect(insideCode(ranges, at)).toBe(expected);
  });
});
