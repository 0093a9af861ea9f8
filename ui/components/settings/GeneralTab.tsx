'use client';

import { WEB_ORIGIN } from '@/lib/config';
import { initials, titleCaseWords } from '@/lib/usage-format';

export type GeneralTabProps = {
  email?: string | null;
  plan?: string | null;
};

export function GeneralTab({ email, plan }: GeneralTabProps) {
  const showUpgrade = plan !== 'pro' && plan !== 'team';
  return (
    <div className="flex flex-col gap-5">
      <h2 className="font-serif text-2xl">General</h2>
      <div>
        <div className="mb-2 text-[11px] font-medium tracking-wider text-[var(--text-muted)] uppercase">Account</div>
        <div className="rounded-xl border border-[var(--border)] bg-[var(--bg-elevated)] p-4">
          <div className="flex items-center justify-between gap-4">
            <div className="flex min-w-0 items-center gap-3">
              <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-full bg-[var(--accent)]/15 text-[13px] font-semibold text-[var(--accent)]">
                {initials(email)}
              </div>
              <div className="min-w-0">
                <div className="flex items-center gap-2">
                  <span className="truncate font-mono text-[13px]">{email || 'Vexal User'}</span>
                  <span className="rounded-full border border-[var(--border)] px-2 py-0.5 text-[10px] font-medium tracking-wider uppercase">
                    {plan || 'Free'}
                  </span>
                </div>
                <div className="mt-0.5 text-[12px] text-[var(--text-muted)]">Signed in via Vexal Cloud</div>
              </div>
            </div>
            <div className="flex shrink-0 items-center gap-2">
              <a
                href={`${WEB_ORIGIN}/settings`}
                target="_blank"
                rel="noreferrer"
                className="rounded-lg border border-[var(--border)] px-3 py-1.5 text-[12px] hover:bg-white/5"
              >
                Manage Account
              </a>
              {showUpgrade ? (
                <a
                  href={`${WEB_ORIGIN}/upgrade`}
                  target="_blank"
                  rel="noreferrer"
                  className="rounded-lg bg-sky-400 px-3 py-1.5 text-[12px] font-medium text-black hover:bg-sky-300"
                >
                  Upgrade
                </a>
              ) : null}
            </div>
          </div>
          <div className="mt-4 grid grid-cols-2 gap-3 border-t border-[var(--border)] pt-4">
            <div className="rounded-lg bg-[var(--bg)] p-3">
              <div className="text-[11px] text-[var(--text-muted)]">Subscription</div>
              <div className="mt-1 text-[13px] font-medium">
                {plan ? titleCaseWords(`${plan} tier`) : 'Free Community'}
              </div>
            </div>
            <div className="rounded-lg bg-[var(--bg)] p-3">
              <div className="text-[11px] text-[var(--text-muted)]">Workspace Status</div>
              <div className="mt-1 text-[13px] font-medium text-emerald-400">Connected &amp; Ready</div>
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}

export default GeneralTab;
