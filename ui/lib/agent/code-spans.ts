// Where an answer holds code: its fenced code blocks and inline code spans,
// found as a Markdown reader finds them, whichever begins first. A tool-call
// element that is closed counts as one opaque piece (its body's backticks
// open no code), so an element the model wrote stays an element, while one
// that the answer quotes inside code (a file's text, an example) is code.
// Both the tag parser and the display ask this, so they agree on which
// elements run and are hidden and which are shown as text.

export type CodeRange = { start: number; end: number };

// A fence may stand in a list item or a quote, so the line may begin with
// their markers; being generous here only shows more as code.
const FENCE_LINE = /^(?:[ \t]*(?:>|[-*+]|\d{1,9}[.)])(?=[ \t]|$))*[ \t]*(`{3,}|~{3,})([^\n]*)/;
const BLANK_LINE = /^[ \t]*$/;
const ELEMENT_OPEN = '<mcp_call';
const ELEMENT_CLOSE = '</mcp_call>';

type Fence = { mark: string; length: number };

function lineEnd(text: string, at: number): number {
  const nl = text.indexOf('\n', at);
  return nl === -1 ? text.length : nl;
}

function fenceAt(text: string, lineStart: number): Fence | null {
  const m = FENCE_LINE.exec(text.slice(lineStart, lineEnd(text, lineStart)));
  if (!m) return null;
  // A backtick fence's info string holds no backtick; such a line is inline code.
  if (m[1][0] === '`' && m[2].includes('`')) return null;
  return { mark: m[1][0], length: m[1].length };
}

function closesFence(line: string, fence: Fence): boolean {
  const m = FENCE_LINE.exec(line);
  return m !== null && m[1][0] === fence.mark && m[1].length >= fence.length && BLANK_LINE.test(m[2]);
}

/** The end of the fenced block opened on the line at `lineStart` (the end of the text when it stays open). */
function fencedBlockEnd(text: string, lineStart: number, fence: Fence): number {
  let at = lineEnd(text, lineStart);
  while (at < text.length) {
    const start = at + 1;
    const end = lineEnd(text, start);
    if (closesFence(text.slice(start, end), fence)) return end;
    at = end;
  }
  return text.length;
}

/** Where the paragraph holding `at` ends: at a blank line or a fence, which code spans do not cross. */
function paragraphEnd(text: string, at: number): number {
  let end = lineEnd(text, at);
  while (end < text.length) {
    const start = end + 1;
    const next = lineEnd(text, start);
    if (BLANK_LINE.test(text.slice(start, next)) || fenceAt(text, start)) return end;
    end = next;
  }
  return text.length;
}

function runLength(text: string, at: number): number {
  let n = 0;
  while (text[at + n] === '`') n++;
  return n;
}

/** The end of the backtick run of exactly `length` that closes a code span, searched up to `limit`. */
function closingRun(text: string, from: number, length: number, limit: number): number {
  let at = text.indexOf('`', from);
  while (at !== -1 && at < limit) {
    const n = runLength(text, at);
    if (n === length && at + n <= limit) return at + n;
    at = text.indexOf('`', at + n);
  }
  return -1;
}

/** The code of a text, in order: fenced blocks (whole lines) and inline code spans (backticks included). */
export function codeRanges(input: string): CodeRange[] {
  if (typeof input !== 'string') return [];
  // The display reads acute accents written for backticks as backticks; so does this.
  const text = input.replace(/\u00b4/g, '`');
  const ranges: CodeRange[] = [];
  let paragraph = -1; // the end of the paragraph last measured
  let i = 0;
  while (i < text.length) {
    if (i === 0 || text[i - 1] === '\n') {
      const fence = fenceAt(text, i);
      if (fence) {
        const end = fencedBlockEnd(text, i, fence);
        ranges.push({ start: i, end });
        i = end;
        continue;
      }
    }
    const c = text[i];
    if (c === '<' && text.startsWith(ELEMENT_OPEN, i)) {
      const close = text.indexOf(ELEMENT_CLOSE, i);
      if (close !== -1) {
        i = close + ELEMENT_CLOSE.length;
        continue;
      }
    } else if (c === '`') {
      // A run without a closer of its length in its paragraph is plain text. Runs of
      // that length do not occur before the paragraph's end then, so each search
      // is for a new length: the whole scan stays near linear.
      const n = runLength(text, i);
      if (i > paragraph) paragraph = paragraphEnd(text, i);
      const end = closingRun(text, i + n, n, paragraph);
      if (end !== -1) {
        ranges.push({ start: i, end });
        i = end;
        continue;
      }
      i += n;
      continue;
    }
    i++;
  }
  return ranges;
}

/** Whether `at` lies inside one of the ranges (sorted, as `codeRanges` gives them). */
export function insideCode(ranges: readonly CodeRange[], at: number): boolean {
  let lo = 0;
  let hi = ranges.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const r = ranges[mid];
    if (at < r.start) hi = mid - 1;
    else if (at >= r.end) lo = mid + 1;
    else return true;
  }
  return false;
}
