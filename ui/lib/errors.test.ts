import { describe, expect, it } from 'vitest';
import { messageUnlessNative, toMessage } from './errors';

const abort = { name: 'AbortError', message: 'The operation was aborted.' };

describe('failure texts', () => {
  it.each([
    // what failed, toMessage, messageUnlessNative
    ['a native refusal (plain string)', 'forbidden path: /etc', 'forbidden path: /etc', 'fallback'],
    ['an Error', new Error('Login failed (401)'), 'Login failed (401)', 'Login failed (401)'],
    ['an abort outside the Error tree', abort, 'The operation was aborted.', 'The operation was aborted.'],
    ['an empty string', '', 'fallback', 'fallback'],
    ['an Error without a message', new Error(''), 'fallback', 'fallback'],
    ['a message that is not text', { message: 42 }, 'fallback', 'fallback'],
    ['null', null, 'fallback', 'fallback'],
    ['undefined', undefined, 'fallback', 'fallback'],
    ['a number', 7, 'fallback', 'fallback'],
  ])('%s', (_what, err, passedOn, shown) => {
    expect(toMessage(err, 'fallback')).toBe(passedOn);
    expect(messageUnlessNative(err, 'fallback')).toBe(shown);
  });

  it('falls back to an empty text by default', () => {
    expect(toMessage(undefined)).toBe('');
  });
});
