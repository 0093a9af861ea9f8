import { describe, expect, it } from 'vitest';
import { countFences, prepareMarkdown, prepareMarkdownParts, splitMarkdownBlocks } from './prepare-markdown';

const SENTENCE = 'The quick brown fox jumps over the lazy dog.'; // 44 characters

describe('prepareMarkdown', () => {
  it.each([
    ['empty', '', ''],
    ['acute accents become backticks', '´´´python\nx\n´´´', '```python\nx\n```'],
    ['blanks before the word and its case', '```  Python\nx\n```', '```Python\nx\n```'],
    ['indentation before the fence is dropped', '  ```js\nx\n```', '```js\nx\n```'],
    ['a sentence after the fence is split off', '``` here is code\nx\n```', '```\n\nhere is code\nx\n```'],
    ['"sure" is not a language', '```sure\nx\n```', '```\n\nsure\nx\n```'],
    ['"Example" in any case is not a language', '```Example\nx\n```', '```\n\nExample\nx\n```'],
    ['a 13-character word is split off', '```abcdefghijklm\nx\n```', '```\n\nabcdefghijklm\nx\n```'],
    ['a 12-character word is kept', '```abcdefghijkl\nx\n```', '```abcdefghijkl\nx\n```'],
    ['c# is kept', '```c#\nx\n```', '```c#\nx\n```'],
    ['objective-c is kept', '```objective-c\nx\n```', '```objective-c\nx\n```'],
    ['four backticks: the rest is not a language word, one fence mark', '````\nx', '```\n\n`\nx\n```'],
    ['an open block is closed', 'Text\n```py\nx = 1', 'Text\n```py\nx = 1\n```'],
    ['a plain fence line is unchanged', '```\nx\n```', '```\nx\n```'],
    ['prose stays', 'a ``` b\nc', 'a ``` b\nc\n```'],
  ])('%s', (_name, input, expected) => {
    expect(prepareMarkdown(input)).toBe(expected);
  });

  it.each([
    ['a text of 40+ characters said twice is shown once', `${SENTENCE}\n\n${SENTENCE}`, SENTENCE],
    ['surrounding white space does not matter', `  ${SENTENCE} ${SENTENCE}\n`, SENTENCE],
    ['exactly 40 characters', 'abcdefghijklmnopqrs  abcdefghijklmnopqrs', 'abcdefghijklmnopqrs'],
    [
      '39 characters are never cut',
      'abcdefghijklmnopqrs abcdefghijklmnopqrs',
      'abcdefghijklmnopqrs abcdefghijklmnopqrs',
    ],
    ['halves that differ are kept', `${SENTENCE}\n\n${SENTENCE.replace('lazy', 'hazy')}`, null],
    ['one text is not a repeat', `${SENTENCE} ${SENTENCE.slice(0, 20)}`, null],
  ])('%s', (_name, input, expected) => {
    expect(prepareMarkdown(input)).toBe(expected ?? input);
  });

  it('tells whether it closed an open block', () => {
    expect(prepareMarkdownParts('```py\nx').closedOpenFence).toBe(true);
    expect(prepareMarkdownParts('```py\nx\n```').closedOpenFence).toBe(false);
    expect(prepareMarkdownParts('no code').closedOpenFence).toBe(false);
  });

  it('counts fence marks without overlap', () => {
    expect(countFences('````')).toBe(1);
    expect(countFences('``````')).toBe(2);
    expect(countFences('``')).toBe(0);
  });
});

describe('splitMarkdownBlocks', () => {
  it.each([
    ['paragraphs', 'a\n\nb\n\n\nc', ['a', 'b', 'c']],
    ['a fenced block keeps its blank lines', 'x\n\n```py\na\n\nb\n```\n\ny', ['x', '```py\na\n\nb\n```', 'y']],
    ['a tilde block too', '~~~\na\n\nb\n~~~', ['~~~\na\n\nb\n~~~']],
    ['a loose list stays one list', '- a\n\n- b\n\n  more of b\n\nafter', ['- a\n\n- b\n\n  more of b', 'after']],
    ['a numbered loose list', '1. a\n\n2. b', ['1. a\n\n2. b']],
    ['an indented code block over a blank line', '    a\n\n    b', ['    a\n\n    b']],
    ['a list after a paragraph is its own piece', 'p\n\n- a', ['p', '- a']],
    [
      'link definitions keep the text whole',
      '[x][1]\n\n[1]: https://example.com',
      ['[x][1]\n\n[1]: https://example.com'],
    ],
    ['footnotes keep the text whole', 'a[^1]\n\n[^1]: note', ['a[^1]\n\n[^1]: note']],
    ['empty', '', []],
  ])('%s', (_name, input, expected) => {
    expect(splitMarkdownBlocks(input)).toEqual(expected);
  });
});
