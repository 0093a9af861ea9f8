import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { QuotaWindow, UsageQuota } from '@/lib/backend-client';
import { WEB_ORIGIN } from '@/lib/config';
import { GeneralTab } from './GeneralTab';
import { UsageLimitsTab } from './UsageLimitsTab';

describe('GeneralTab', () => {
  it.each([
    [undefined, undefined, 'AC', 'Vexal User', 'Free', 'Free Community', true],
    ['ada@x.dev', 'pro', 'AD', 'ada@x.dev', 'pro', 'Pro Tier', false],
    ['bo@x.dev', 'team', 'BO', 'bo@x.dev', 'team', 'Team Tier', false],
    ['cy@x.dev', 'Pro', 'CY', 'cy@x.dev', 'Pro', 'Pro Tier', true],
    ['di@x.dev', 'enterprise', 'DI', 'di@x.dev', 'enterprise', 'Enterprise Tier', true],
  ])('email %s, plan %s', (email, plan, avatar, name, pill, tier, upgrade) => {
    render(<GeneralTab email={email} plan={plan} />);
    expect(screen.getByText(avatar)).toBeTruthy();
    expect(screen.getByText(name)).toBeTruthy();
    expect(screen.getByText(pill)).toBeTruthy();
    expect(screen.getByText(tier)).toBeTruthy();
    expect(screen.getByText('Connected & Ready')).toBeTruthy();
    expect((screen.getByText('Manage Account') as HTMLAnchorElement).getAttribute('href')).toBe(
      `${WEB_ORIGIN}/settings`,
    );
    const link = screen.queryByText('Upgrade') as HTMLAnchorElement | null;
    expect(link !== null).toBe(upgrade);
    if (link) {
      expect(link.getAttribute('href')).toBe(`${WEB_ORIGIN}/upgrade`);
      expect(link.target).toBe('_blank');
    }
  });
});

const windowOf = (over: Partial<QuotaWindow>): QuotaWindow => ({
  used: 0,
  limit: 150000,
  remaining: 150000,
  unlimited: false,
  resetsAt: '2026-01-01T00:00:00Z',
  resetsInSeconds: 18000,
  ...over,
});

function quota(fiveHour: Partial<QuotaWindow>, weekly: Partial<QuotaWindow>, planLabel = 'free'): UsageQuota {
  return { plan: 'free', planLabel, isAdmin: false, fiveHour: windowOf(fiveHour), weekly: windowOf(weekly) };
}

function cardOf(kind: string): HTMLElement {
  return document.querySelector(`[data-window="${kind}"]`) as HTMLElement;
}

describe('UsageLimitsTab', () => {
  it('shows both windows with counts, reset texts and bars', () => {
    render(
      <UsageLimitsTab
        displayQuota={quota(
          { used: 130000, resetsInSeconds: 3599 },
          { used: 100000, limit: 600000, resetsInSeconds: 5 },
        )}
      />,
    );
    expect(screen.getByText('Free Plan')).toBeTruthy();
    const five = cardOf('fiveHour');
    expect(five.textContent).toContain('5-Hour Rolling Limit');
    expect(five.textContent).toContain('Resets in 0h 59m');
    expect(five.textContent).toContain(`Used: ${(130000).toLocaleString()} tokens`);
    expect(five.textContent).toContain(`Limit: ${(150000).toLocaleString()} tokens`);
    const fiveFill = five.querySelector('[role="progressbar"] > div') as HTMLElement;
    expect(fiveFill.style.width).toBe('87%');
    expect(fiveFill.className).toContain('bg-rose-500');

    const week = cardOf('weekly');
    expect(week.textContent).toContain('Resets Monday');
    const weekFill = week.querySelector('[role="progressbar"] > div') as HTMLElement;
    expect(weekFill.style.width).toBe('17%');
    expect(weekFill.className).toContain('bg-blue-400');
  });

  it('an unlimited window shows Unlimited and the faint bar', () => {
    render(
      <UsageLimitsTab
        displayQuota={quota(
          { unlimited: true, limit: null, remaining: null },
          { unlimited: true, limit: null, remaining: null },
          'Enterprise',
        )}
      />,
    );
    expect(screen.getByText('Enterprise Plan')).toBeTruthy();
    for (const kind of ['fiveHour', 'weekly']) {
      const card = cardOf(kind);
      expect(card.querySelector('[role="progressbar"]')).toBeNull();
      expect(card.textContent).toContain('Limit: Unlimited');
      expect(card.textContent?.match(/Unlimited/g)).toHaveLength(2);
    }
  });
});
