import { afterEach, describe, expect, it, vi } from 'vitest';
import { formatResetText, formatTokens, initials, numberLocale, titleCaseWords, usageBar } from './usage-format';

const win = (over: Partial<{ used: number; limit: number | null; unlimited: boolean; resetsInSeconds: number }>) => ({
  used: 0,
  limit: 150000,
  unlimited: false,
  resetsInSeconds: 18000,
  ...over,
});

describe('formatResetText', () => {
  it.each([
    [win({ resetsInSeconds: 18000 }), 'fiveHour', 'Resets in 5h 0m'],
    [win({ resetsInSeconds: 3599 }), 'fiveHour', 'Resets in 0h 59m'],
    [win({ resetsInSeconds: 3600 }), 'fiveHour', 'Resets in 1h 0m'],
    [win({ resetsInSeconds: 59 }), 'fiveHour', 'Resets in 0h 0m'],
    [win({ resetsInSeconds: 0 }), 'fiveHour', 'Resets now'],
    [win({ resetsInSeconds: -5 }), 'fiveHour', 'Resets now'],
    [win({ unlimited: true }), 'fiveHour', 'Unlimited'],
    [win({ resetsInSeconds: 10 }), 'weekly', 'Resets Monday'],
    [win({ unlimited: true }), 'weekly', 'Unlimited'],
  ] as const)('%o (%s) → %s', (w, kind, text) => {
    expect(formatResetText(w, kind)).toBe(text);
  });
});

describe('usageBar', () => {
  it.each([
    [win({ used: 130000 }), 'fiveHour', { kind: 'track', percent: 87, fillClass: 'bg-rose-500' }],
    [win({ used: 100000 }), 'fiveHour', { kind: 'track', percent: 67, fillClass: 'bg-amber-400' }],
    [win({ used: 85, limit: 100 }), 'fiveHour', { kind: 'track', percent: 85, fillClass: 'bg-amber-400' }],
    [win({ used: 65, limit: 100 }), 'fiveHour', { kind: 'track', percent: 65, fillClass: 'bg-emerald-400' }],
    [win({ used: 65, limit: 100 }), 'weekly', { kind: 'track', percent: 65, fillClass: 'bg-blue-400' }],
    [win({ used: 900, limit: 100 }), 'weekly', { kind: 'track', percent: 100, fillClass: 'bg-rose-500' }],
    [win({ used: 0 }), 'weekly', { kind: 'track', percent: 0, fillClass: 'bg-blue-400' }],
    [win({ unlimited: true, limit: null }), 'fiveHour', { kind: 'faint', fillClass: 'bg-emerald-500/20' }],
    [win({ limit: null }), 'weekly', { kind: 'faint', fillClass: 'bg-blue-500/20' }],
    [win({ limit: 0 }), 'fiveHour', { kind: 'faint', fillClass: 'bg-emerald-500/20' }],
  ] as const)('%o (%s)', (w, kind, bar) => {
    expect(usageBar(w, kind)).toEqual(bar);
  });
});

describe('account text', () => {
  it.each([
    [undefined, 'AC'],
    ['', 'AC'],
    ['ada@x.dev', 'AD'],
    ['q', 'Q'],
  ])('initials of %j', (email, text) => {
    expect(initials(email)).toBe(text);
  });

  it.each([
    ['pro tier', 'Pro Tier'],
    ['enterprise Plan', 'Enterprise Plan'],
    ['free  community', 'Free  Community'],
  ])('title case of %j', (text, out) => {
    expect(titleCaseWords(text)).toBe(out);
  });
});

describe('formatTokens', () => {
  afterEach(() => vi.restoreAllMocks());

  // What the web view reports under each system locale (WebKitGTK under C.UTF-8
  // gives "C" and a POSIX variant that groups no digits).
  it.each([
    { language: 'C', resolved: 'en-US-u-va-posix', locale: 'en-US' },
    { language: 'POSIX', resolved: 'en-US', locale: 'en-US' },
    { language: 'C.UTF-8', resolved: 'en-US', locale: 'en-US' },
    { language: 'de-DE', resolved: 'de-DE', locale: undefined },
    { language: 'en-US', resolved: 'en-US', locale: undefined },
    { language: 'ca-ES', resolved: 'ca-ES', locale: undefined },
  ])('$language ($resolved) writes numbers in $locale', ({ language, resolved, locale }) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(language);
    const real = Intl.NumberFormat.prototype.resolvedOptions;
    vi.spyOn(Intl.NumberFormat.prototype, 'resolvedOptions').mockImplementation(function (this: Intl.NumberFormat) {
      return { ...real.call(this), locale: resolved };
    });
    expect(numberLocale()).toBe(locale);
  });

  it('groups the digits under the C locale', () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('C');
    expect(formatTokens(150000)).toBe('150,000');
  });
});
