// Repairs what models often get wrong in an answer's Markdown before it is
// rendered: fences written with acute accents, prose glued to a fence, a
// fence left open at the end, and an answer that repeats itself in full.

const FENCE = '```';
const LANGUAGE_WORD = /^[a-z0-9_+#.-]{1,12}$/;
// Words a model writes after a fence that are prose, not a language.
const NOT_A_LANGUAGE = new Set(['here', 'heres', 'sure', 'this', 'note', 'example']);
const SPACE = /\s/;

/** Number of fence marks in the text, counted left to right without overlap. */
export function countFences(text: string): number {
  let count = 0;
  for (let at = text.indexOf(FENCE); at !== -1; at = text.indexOf(FENCE, at + FENCE.length)) count++;
  return count;
}

function repairFenceLine(line: string): string {
  const t = line.trim();
  if (!t.startsWith(FENCE)) return line;
  const rest = t.slice(FENCE.length).trim();
  if (rest === '') return line;
  const lower = rest.toLowerCase();
  if (LANGUAGE_WORD.test(lower) && !NOT_A_LANGUAGE.has(lower)) return FENCE + rest;
  return `${FENCE}\n\n${rest}`;
}

/**
 * The first half of a text that is the same text twice (each half trimmed),
 * with the cut within 30 of the middle; null when it is not. Compared on
 * indices, so the search allocates nothing but the result.
 */
export function firstOfDuplicateHalves(text: string): string | null {
  let start = 0;
  let end = text.length;
  while (start < end && SPACE.test(text[start])) start++;
  while (end > start && SPACE.test(text[end - 1])) end--;
  const n = end - start;
  if (n < 40) return null;
  const m = Math.floor(n / 2);
  for (let k = m - 30; k <= m + 30; k++) {
    if (k < 15 || k >= n - 15) continue;
    const cut = start + k;
    let firstEnd = cut;
    while (firstEnd > start && SPACE.test(text[firstEnd - 1])) firstEnd--;
    let secondStart = cut;
    while (secondStart < end && SPACE.test(text[secondStart])) secondStart++;
    const len = firstEnd - start;
    if (len !== end - secondStart) continue;
    let same = true;
    for (let i = 0; i < len; i++) {
      if (text.charCodeAt(start + i) !== text.charCodeAt(secondStart + i)) {
        same = false;
        break;
      }
    }
    if (same) return text.slice(start, firstEnd);
  }
  return null;
}

/**
 * The prepared text, and whether its last fenced block was left open by the
 * answer (and closed here), as while a block streams.
 */
export function prepareMarkdownParts(content: string): { text: string; closedOpenFence: boolean } {
  if (content === '') return { text: '', closedOpenFence: false };
  let text = content.replace(/\u00b4/g, '`');
  text = text.split('\n').map(repairFenceLine).join('\n');
  const closedOpenFence = countFences(text) % 2 === 1;
  if (closedOpenFence) text += `\n${FENCE}`;
  const half = firstOfDuplicateHalves(text);
  return half === null ? { text, closedOpenFence } : { text: half, closedOpenFence: false };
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
  const lines = text.split('\n');
  const blocks: string[] = [];
  let current: string[] = [];
  let currentIsList = false;
  let fence: string | null = null;
  let pendingBlank = false;
  for (const line of lines) {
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
        current = [];
        currentIsList = false;
      }
      pendingBlank = false;
    }
    if (current.length === 0) currentIsList = LIST_ITEM.test(line);
    current.push(line);
    const open = FENCE_LINE.exec(line);
    if (open) fence = open[1];
  }
  if (current.length > 0) blocks.push(current.join('\n'));
  return blocks;
}
