'use client';

import { Clock, Gauge, type LucideIcon, Timer, Zap } from 'lucide-react';
import type { QuotaWindow, UsageQuota } from '@/lib/backend-client';
import { joinClassNames } from '@/lib/cn';
import { formatResetText, formatTokens, type QuotaWindowKind, titleCaseWords, usageBar } from '@/lib/usage-format';

export type UsageLimitsTabProps = { displayQuota: UsageQuota };

function limitText(window: QuotaWindow): string {
  if (window.unlimited) return 'Unlimited';
  // A limited window without a number has nothing to show.
  return typeof window.limit === 'number' ? `${formatTokens(window.limit)} tokens` : '—';
}

function QuotaCard({
  window,
  kind,
  icon: Icon,
  title,
  line,
}: {
  window: QuotaWindow;
  kind: QuotaWindowKind;
  icon: LucideIcon;
  title: string;
  line: string;
}) {
  const bar = usageBar(window, kind);
  return (
    <div className="rounded-xl border border-[var(--border)] bg-[var(--bg-elevated)] p-4" data-window={kind}>
      <div className="flex items-start justify-between gap-4">
        <div className="flex items-start gap-2.5">
          <Icon size={16} className="mt-0.5 shrink-0 text-[var(--accent)]" />
          <div>
            <div className="text-[13px] font-medium">{title}</div>
            <div className="mt-0.5 text-[12px] text-[var(--text-muted)]">{line}</div>
          </div>
        </div>
        <span className="flex shrink-0 items-center gap-1 rounded-full border border-[var(--border)] px-2 py-0.5 font-mono text-[11px] text-[var(--text-muted)]">
          <Clock size={11} />
          {formatResetText(window, kind)}
        </span>
      </div>
      <div className="mt-4 flex items-center justify-between font-mono text-[12px] text-[var(--text-muted)]">
        <span>
          Used: <b className="text-[var(--text)]">{formatTokens(window.used)}</b> tokens
        </span>
        <span>
          Limit: <b className="text-[var(--text)]">{limitText(window)}</b>
        </span>
      </div>
      {bar.kind === 'track' ? (
        <div
          className="mt-2 h-2 w-full overflow-hidden rounded-full bg-white/10"
          role="progressbar"
          aria-valuenow={bar.percent}
          aria-valuemin={0}
          aria-valuemax={100}
        >
          <div
            className={joinClassNames('h-full rounded-full transition-all duration-500', bar.fillClass)}
            style={{ width: `${bar.percent}%` }}
          />
        </div>
      ) : (
        <div className={joinClassNames('mt-2 h-1.5 w-full rounded-full', bar.fillClass)} />
      )}
    </div>
  );
}

export function UsageLimitsTab({ displayQuota }: UsageLimitsTabProps) {
  return (
    <div className="flex flex-col gap-5">
      <div className="flex items-start justify-between gap-4">
        <div>
          <div className="flex items-center gap-2">
            <Gauge size={18} className="text-[var(--accent)]" />
            <h2 className="font-serif text-2xl">Model Usage &amp; Quotas</h2>
          </div>
          <p className="mt-1 text-[13px] text-[var(--text-muted)]">
            Model token limits calibrated specifically for IDE coding sessions, multi-hop tool execution, and workspace
            context.
          </p>
        </div>
        <span className="shrink-0 rounded-full bg-[var(--accent)]/15 px-3 py-1 text-[12px] font-medium text-[var(--accent)]">
          {titleCaseWords(`${displayQuota.planLabel} Plan`)}
        </span>
      </div>
      <QuotaCard
        window={displayQuota.fiveHour}
        kind="fiveHour"
        icon={Timer}
        title="5-Hour Rolling Limit"
        line="Prevents runaway loops during heavy multi-file edits and tool reasoning."
      />
      <QuotaCard
        window={displayQuota.weekly}
        kind="weekly"
        icon={Zap}
        title="Weekly Model Allocation"
        line="Weekly token bucket replenished every Monday at 00:00 UTC."
      />
    </div>
  );
}

export default UsageLimitsTab;
