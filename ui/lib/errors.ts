// The page's rules for turning a failure into text. A native command rejects
// with its plain error text (a string, not an Error); everything else rejects
// with an Error, or an object with a `message` (a DOMException of an abort).

function objectMessage(err: unknown): string {
  if (err === null || typeof err !== 'object') return '';
  const message = (err as { message?: unknown }).message;
  return typeof message === 'string' ? message : '';
}

/**
 * The text of any failure: a non-empty string as it is (a native refusal keeps
 * its reason), else a non-empty `message`, else the fallback. For logs, tool
 * results and everything that passes a failure on.
 */
export function toMessage(err: unknown, fallback = ''): string {
  if (typeof err === 'string') return err !== '' ? err : fallback;
  return objectMessage(err) || fallback;
}

/**
 * What a view shows for an action that failed: the message of an error
 * object, else the view's own wording. A plain-text failure (a native
 * refusal) is dropped for the view's words, since its text speaks to developers.
 */
export function messageUnlessNative(err: unknown, fallback: string): string {
  return objectMessage(err) || fallback;
}
