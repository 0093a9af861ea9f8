import type { QuotaWindow } from '@/lib/backend-client';

export type QuotaWindowKind = 'fiveHour' | 'weekly';

/** The chip text of a quota window. */
export function formatResetText(
  window: Pick<QuotaWindow, 'unlimited' | 'resetsInSeconds'>,
  kind: QuotaWindowKind,
): string {
  if (window.unlimited) return 'Unlimited';
  if (kind === 'weekly') return 'Resets Monday';
  const seconds = window.resetsInSeconds;
  if (!(seconds > 0)) return 'Resets now';
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return `Resets in ${hours}h ${minutes}m`;
}

export type UsageBar = { kind: 'track'; percent: number; fillClass: string } | { kind: 'faint'; fillClass: string };

/** How a window's usage bar is drawn: a filled track, or a faint bar when there is no limit to measure against. */
export function usageBar(window: Pick<QuotaWindow, 'used' | 'limit' | 'unlimited'>, kind: QuotaWindowKind): UsageBar {
  if (window.unlimited || typeof window.limit !== 'number' || window.limit === 0) {
    return { kind: 'faint', fillClass: kind === 'fiveHour' ? 'bg-emerald-500/20' : 'bg-blue-500/20' };
  }
  const ratio = window.used / window.limit;
  const percent = Math.max(0, Math.min(100, Math.round(ratio * 100)));
  let fillClass: string;
  if (ratio > 0.85) fillClass = 'bg-rose-500';
  else if (ratio > 0.65) fillClass = 'bg-amber-400';
  else fillClass = kind === 'fiveHour' ? 'bg-emerald-400' : 'bg-blue-400';
  return { kind: 'track', percent, fillClass };
}

/** The avatar's two letters. */
export function initials(email: string | undefined | null): string {
  if (!email) return 'AC';
  return Array.from(email).slice(0, 2).join('').toUpperCase();
}

/** Every word with a capital first letter ("pro tier" → "Pro Tier"). */
export function titleCaseWords(text: string): string {
  return text.replace(/(^|\s)(\S)/g, (_m, space: string, first: string) => space + first.toUpperCase());
}

/**
 * The locale numbers are written in: the user's, except under the C or POSIX
 * locale, which groups no digits ("150000"); English stands in for it there.
 */
export function numberLocale(): string | undefined {
  const language = typeof navigator === 'undefined' ? '' : (navigator.language ?? '');
  const resolved = new Intl.NumberFormat().resolvedOptions().locale;
  return /^(c|posix)([._@-]|$)/i.test(language) || /-u-(.+-)?va-posix\b/i.test(resolved) ? 'en-US' : undefined;
}

/** A token count in the user's locale format. */
export function formatTokens(n: number): string {
  return n.toLocaleString(numberLocale());
}
