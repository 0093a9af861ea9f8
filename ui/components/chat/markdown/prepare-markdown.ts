// Repairs what models often get wrong in an answer's Markdown before it is
// rendered: fences written with acute accents, prose glued to a fence, a
// fence left open at the end, and an answer that repeats itself in full.

const FENCE = '```';
const ACUTE = /\u00b4/g;
const LANGUAGE_WORD = /^[a-z0-9_+#.-]{1,12}$/;
// Words a model writes after a fence that are prose, not a language.
const NOT_A_LANGUAGE = new Set(['here', 'heres', 'sure', 'this', 'note', 'example']);

/** Number of fence marks in the text, counted left to right without overlap. */
export function countFences(text: string): number {
  let count = 0;
  for (let at = text.indexOf(FENCE); at !== -1; at = text.indexOf(FENCE, at + FENCE.length)) count++;
  return count;
}

/** A line of an answer as the renderer is given it (may become three lines). */
export function repairFenceLine(line: string): string {
  const t = line.trim();
  if (!t.startsWith(FENCE)) return line;
  const rest = t.slice(FENCE.length).trim();
  if (rest === '') return line;
  const lower = rest.toLowerCase();
  if (LANGUAGE_WORD.test(lower) && !NOT_A_LANGUAGE.has(lower)) return FENCE + rest;
  return `${FENCE}\n\n${rest}`;
}

// The characters that /\s/ matches.
function isSpace(c: number): boolean {
  return (
    c === 32 ||
    (c >= 9 && c <= 13) ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000 ||
    c === 0xfeff
  );
}

/**
 * The first half of a text that is the same text twice (each half trimmed),
 * with the cut within 30 of the middle; null when it is not. Compared on
 * indices, so the search allocates nothing but the result.
 */
export function firstOfDuplicateHalves(text: string): string | null {
  return firstOfDuplicateHalvesOf(text, '');
}

/**
 * The same for the text head + tail, without joining them: a growing answer
 * keeps the text of its finished pieces apart from its end.
 */
export function firstOfDuplicateHalvesOf(head: string, tail: string): string | null {
  const split = head.length;
  const at = (i: number) => (i < split ? head.charCodeAt(i) : tail.charCodeAt(i - split));
  let start = 0;
  let end = split + tail.length;
  while (start < end && isSpace(at(start))) start++;
  while (end > start && isSpace(at(end - 1))) end--;
  const n = end - start;
  if (n < 40) return null;
  const m = Math.floor(n / 2);
  for (let k = m - 30; k <= m + 30; k++) {
    if (k < 15 || k >= n - 15) continue;
    const cut = start + k;
    let firstEnd = cut;
    while (firstEnd > start && isSpace(at(firstEnd - 1))) firstEnd--;
    let secondStart = cut;
    while (secondStart < end && isSpace(at(secondStart))) secondStart++;
    const len = firstEnd - start;
    if (len !== end - secondStart) continue;
    let same = true;
    for (let i = 0; i < len; i++) {
      if (at(start + i) !== at(secondStart + i)) {
        same = false;
        break;
      }
    }
    if (same) return (head + tail).slice(start, firstEnd);
  }
  return null;
}

/**
 * The prepared text, and whether its last fenced block was left open by the
 * answer (and closed here), as while a block streams.
 */
export function prepareMarkdownParts(content: string): { text: string; closedOpenFence: boolean } {
  if (content === '') return { text: '', closedOpenFence: false };
  let text = prepareLines(content);
  const closedOpenFence = countFences(text) % 2 === 1;
  if (closedOpenFence) text += `\n${FENCE}`;
  const half = firstOfDuplicateHalves(text);
  return half === null ? { text, closedOpenFence } : { text: half, closedOpenFence: false };
}

/** The text with its fences repaired, line by line (so a text cut at a line start prepares as its two parts). */
export function prepareLines(text: string): string {
  return text.replace(ACUTE, '`').split('\n').map(repairFenceLine).join('\n');
}

/** The text that the Markdown renderer is given for an answer. */
export function prepareMarkdown(content: string): string {
  return prepareMarkdownParts(content).text;
}

// --- blocks ----------------------------------------------------------------

const LIST_ITEM = /^ {0,3}(?:[-+*]|\d{1,9}[.)])(?:[ \t]|$)/;
const INDENTED = /^[ \t]/;
const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})/;
// Constructs whose meaning reaches across blank lines into other blocks: link
// and footnote definitions, and HTML blocks that may hold blank lines.
const CROSS_BLOCK = /^ {0,3}(?:\[[^\]\n]+\]:|<(?:pre|script|style|textarea)\b|<!--|<\?|<!\[CDATA\[|<![A-Za-z])/im;

/**
 * Splits prepared Markdown into top-level pieces that render the same one by
 * one as all together, so a streamed answer only renders its growing end
 * again. A piece ends at a blank line outside a fenced block, unless what
 * follows may continue it (an indented line, or the next item of a list). Text
 * with constructs that reach across pieces stays whole.
 */
export function splitMarkdownBlocks(text: string): string[] {
  if (text === '') return [];
  if (CROSS_BLOCK.test(text)) return [text];
  return splitLines(text.split('\n')).blocks;
}

/** Whether the text holds a construct that keeps it whole (see splitMarkdownBlocks). */
export function reachesAcrossBlocks(text: string): boolean {
  return CROSS_BLOCK.test(text);
}

/** The pieces of the lines, and the index of each piece's first line. */
export function splitLines(lines: readonly string[]): { blocks: string[]; starts: number[] } {
  const blocks: string[] = [];
  const starts: number[] = [];
  let current: string[] = [];
  let currentStart = 0;
  let currentIsList = false;
  let fence: string | null = null;
  let pendingBlank = false;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (fence !== null) {
      current.push(line);
      const close = FENCE_LINE.exec(line);
      if (close && close[1][0] === fence[0] && close[1].length >= fence.length && line.trim() === close[1]) {
        fence = null;
      }
      continue;
    }
    if (line.trim() === '') {
      if (current.length > 0) pendingBlank = true;
      continue;
    }
    if (pendingBlank) {
      // Joining two pieces never changes the rendering; splitting can.
      const continues = INDENTED.test(line) || (currentIsList && LIST_ITEM.test(line));
      if (continues) {
        current.push('');
      } else {
        blocks.push(current.join('\n'));
        starts.push(currentStart);
        current = [];
        currentIsList = false;
      }
      pendingBlank = false;
    }
    if (current.length === 0) {
      currentIsList = LIST_ITEM.test(line);
      currentStart = i;
    }
    current.push(line);
    const open = FENCE_LINE.exec(line);
    if (open) fence = open[1];
  }
  if (current.length > 0) {
    blocks.push(current.join('\n'));
    starts.push(currentStart);
  }
  return { blocks, starts };
}
