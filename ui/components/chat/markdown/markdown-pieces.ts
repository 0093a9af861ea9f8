// The pieces of an answer as it grows. A streamed answer changes only at its
// end, so the pieces that can no longer change are kept from one text to the
// next and only what follows them is prepared and split again: each update
// costs what the answer's end costs, not what the whole answer costs.
// An answer said twice shows once, but only once it has ended: a growing
// answer that repeats itself (a list of like sections) passes through texts
// that are two equal halves, and showing half of it for one update would drop
// and then render again every piece of its second half.

import {
  countFences,
  firstOfDuplicateHalvesOf,
  reachesAcrossBlocks,
  repairFenceLine,
  splitLines,
  splitMarkdownBlocks,
} from './prepare-markdown';

export type MarkdownPieces = {
  /** The answer these are the pieces of. */
  content: string;
  /** splitMarkdownBlocks(prepareMarkdownParts(content).text) (while growing, without its halving). */
  list: readonly string[];
  /** The last fenced block was left open by the answer (and closed for the renderer). */
  lastOpen: boolean;
  /** How many leading pieces stay as they are whatever the answer adds. */
  sealed: number;
  /** Characters of the answer prepared and split to make these pieces. */
  work: number;
  /** Made while the answer grows: a text that is two equal halves was not shown once. */
  growing: boolean;
  // Where the pieces after the sealed ones begin in the answer (the start of
  // a whole line), the prepared text before that and its fence marks; -1 when
  // a longer text is made from scratch.
  growFrom: number;
  head: string;
  headFences: number;
  // The prepared text after `head` (closed when lastOpen).
  tail: string;
};

const NOTHING: MarkdownPieces = {
  content: '',
  list: [],
  lastOpen: false,
  sealed: 0,
  work: 0,
  growing: false,
  growFrom: 0,
  head: '',
  headFences: 0,
  tail: '',
};

const FENCE = '```';

/**
 * The pieces of `content`. Given the pieces of an earlier text of the same
 * answer (one that `content` starts with), only the text after their sealed
 * pieces is prepared and split. While `growing`, a text that is the same
 * text twice keeps both halves.
 */
export function markdownPieces(content: string, before: MarkdownPieces | null = null, growing = false): MarkdownPieces {
  if (before && before.content === content) {
    if (before.growing === growing || !before.growing) return before;
    return ended(before);
  }
  if (content === '') return NOTHING;
  const from =
    before && before.growFrom >= 0 && content.length > before.content.length && content.startsWith(before.content)
      ? before
      : NOTHING;
  const rawTail = content.slice(from.growFrom);

  // The tail's prepared lines, each with where its answer line starts in the tail
  // (-1 for the lines a repaired fence line adds after its first).
  const lines: string[] = [];
  const lineStarts: number[] = [];
  let at = 0;
  for (const raw of rawTail.split('\n')) {
    const repaired = repairFenceLine(raw.includes('\u00b4') ? raw.replace(/\u00b4/g, '`') : raw);
    if (repaired === raw || !repaired.includes('\n')) {
      lines.push(repaired);
      lineStarts.push(at);
    } else {
      repaired.split('\n').forEach((line, i) => {
        lines.push(line);
        lineStarts.push(i === 0 ? at : -1);
      });
    }
    at += raw.length + 1;
  }
  const answerLines = lines.length;
  const tail = lines.join('\n');
  const lastOpen = (from.headFences + countFences(tail)) % 2 === 1;
  if (lastOpen) lines.push(FENCE);
  const text = lastOpen ? `${tail}\n${FENCE}` : tail;
  const work = content.length - from.growFrom;

  // An answer said twice shows once; a text with constructs that reach across
  // pieces stays whole. Neither grows: the next text is made from scratch.
  const half = growing ? null : firstOfDuplicateHalvesOf(from.head, text);
  if (half !== null || reachesAcrossBlocks(text)) {
    const list = half !== null ? splitMarkdownBlocks(half) : [from.head + text];
    const whole = { ...NOTHING, content, work, growing, growFrom: -1 };
    return half !== null ? { ...whole, list } : { ...whole, list, lastOpen, tail: from.head + text };
  }

  const { blocks, starts } = splitLines(lines);
  const kept = from.list.slice(0, from.sealed);
  const list = kept.concat(blocks);
  // The pieces before the last one that starts on a whole line of the answer
  // other than its last are sealed: the last line may still grow, and so join
  // its piece to the one before.
  let last = blocks.length - 1;
  while (last > 0 && (starts[last] >= answerLines - 1 || lineStarts[starts[last]] < 0)) last--;
  if (last <= 0) return { ...from, content, list, lastOpen, work, growing, tail: text };
  const lastStart = starts[last];
  const growFrom = from.growFrom + lineStarts[lastStart];
  const sealedText = `${lines.slice(0, lastStart).join('\n')}\n`;
  return {
    content,
    list,
    lastOpen,
    sealed: kept.length + last,
    work,
    growing,
    growFrom,
    head: from.head + sealedText,
    headFences: from.headFences + countFences(sealedText),
    tail: lines.slice(lastStart).join('\n'),
  };
}

/** The pieces of an answer that grew to `pieces` and has ended: said twice, it shows once. */
function ended(pieces: MarkdownPieces): MarkdownPieces {
  const half = firstOfDuplicateHalvesOf(pieces.head, pieces.tail);
  if (half === null) return { ...pieces, growing: false };
  return { ...NOTHING, content: pieces.content, list: splitMarkdownBlocks(half), growFrom: -1 };
}
