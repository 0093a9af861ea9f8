// The JSON text of message lists, as JSON.stringify writes it, built from the
// text of each message record. Records are never changed in place, so each
// one's text is kept; and a list that starts with the records of an earlier
// list of the same session reuses that list's text, so a save while an answer
// streams costs what changed, not the whole conversation again.

const recordText = new WeakMap<object, string>();

function elementText(value: unknown): string {
  if (value === null || typeof value !== 'object') return JSON.stringify(value) ?? 'null';
  let text = recordText.get(value);
  if (text === undefined) {
    text = JSON.stringify(value) ?? 'null';
    recordText.set(value, text);
  }
  return text;
}

/** The compact JSON text of a message list, as JSON.stringify writes it. */
export function messagesJson(messages: readonly unknown[]): string {
  return `[${messages.map(elementText).join(',')}]`;
}

/** How many records two lists share from their start: the same records, not equal ones. */
export function sharedPrefix(a: readonly unknown[], b: readonly unknown[]): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a[i] === b[i]) i++;
  return i;
}

type Built = { list: readonly unknown[]; text: string; ends: number[] };

/**
 * The last list text of each of the `sessions` sessions used last, with where
 * each element ends in it. A session left earlier has its next text built
 * whole: the page goes through many conversations and must not hold every
 * one's text and records.
 */
export class ListTexts {
  private readonly last = new Map<string, Built>();

  constructor(private readonly sessions = 2) {}

  /** How many sessions' texts are kept. */
  get size(): number {
    return this.last.size;
  }

  /**
   * The list's text, built on the session's last one; null, and nothing
   * kept, when it would be `limit` characters or longer.
   */
  text(sessionId: string, list: readonly unknown[], limit = Number.POSITIVE_INFINITY): string | null {
    const last = this.last.get(sessionId);
    const keep = last ? sharedPrefix(last.list, list) : 0;
    const ends = last && keep > 0 ? last.ends.slice(0, keep) : [];
    let length = keep > 0 ? (ends[keep - 1] as number) : 1;
    const parts: string[] = [];
    for (let i = keep; i < list.length; i++) {
      const part = elementText(list[i]);
      length += (i > 0 ? 1 : 0) + part.length;
      // Past the limit nothing more is serialized.
      if (length + 1 >= limit) {
        this.last.delete(sessionId);
        return null;
      }
      ends.push(length);
      parts.push(part);
    }
    if (length + 1 >= limit) {
      this.last.delete(sessionId);
      return null;
    }
    const head = last && keep > 0 ? last.text.slice(0, ends[keep - 1]) : '[';
    const text = `${head}${keep > 0 && parts.length > 0 ? ',' : ''}${parts.join(',')}]`;
    this.last.delete(sessionId);
    this.last.set(sessionId, { list: list.slice(), text, ends });
    for (const id of this.last.keys()) {
      if (this.last.size <= this.sessions) break;
      this.last.delete(id);
    }
    return text;
  }

  forget(sessionId: string): void {
    this.last.delete(sessionId);
  }
}
