'use client';

// One skill's instructions over the whole window. It shows a copy of the skill
// taken when it opened; only the switch is kept in step with the store.

import type { Dispatch, SetStateAction } from 'react';
import { joinClassNames } from '@/lib/cn';
import type { Skill } from '@/lib/types';

export type SkillDetailOverlayProps = {
  detailSkill: Skill;
  setDetailSkill: Dispatch<SetStateAction<Skill | null>>;
  /** False when the skill stays as it was. */
  toggleSkill: (id: string) => boolean;
  /** Why the skill could not be switched on, when it could not. */
  refusal?: string | null;
};

export function SkillDetailOverlay({ detailSkill, setDetailSkill, toggleSkill, refusal }: SkillDetailOverlayProps) {
  const enabled = detailSkill.enabled === true;
  const close = () => setDetailSkill(null);
  const flip = () => {
    if (toggleSkill(detailSkill.id)) setDetailSkill({ ...detailSkill, enabled: !enabled });
  };

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/80 p-6 backdrop-blur-sm">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={detailSkill.name}
        className="flex max-h-[85vh] w-full max-w-[672px] flex-col overflow-hidden rounded-2xl border border-[var(--border-strong)] bg-[var(--bg-elevated)] shadow-2xl shadow-black/60"
      >
        <div className="flex items-start gap-3 border-b border-[var(--border)] p-5">
          <span className="text-[28px] leading-none" aria-hidden>
            {detailSkill.icon || '📦'}
          </span>
          <div className="min-w-0 flex-1">
            <div className="flex flex-wrap items-center gap-2">
              <span className="text-[16px] font-medium">{detailSkill.name}</span>
              <span className="rounded bg-white/5 px-1.5 py-px font-mono text-[10px] text-[var(--text-muted)]">
                {detailSkill.id}
              </span>
            </div>
            <p className="mt-1 text-[12px] text-[var(--text-muted)]">{detailSkill.description}</p>
          </div>
          <button
            type="button"
            aria-label="Close"
            onClick={close}
            className="rounded-md px-2 py-1 text-[14px] text-[var(--text-muted)] hover:bg-white/5 hover:text-[var(--text)]"
          >
            ✕
          </button>
        </div>
        <div className="flex min-h-0 flex-col gap-2 p-5">
          <div className="text-[11px] font-medium tracking-wider text-[var(--text-muted)] uppercase">
            System Context &amp; Guidelines (Injected into AI)
          </div>
          <pre
            data-testid="skill-prompt"
            className="max-h-[50vh] overflow-auto rounded-lg border border-[var(--border)] bg-[var(--bg-input)] p-3 font-mono text-[12px] whitespace-pre-wrap text-[var(--text)]"
          >
            {detailSkill.promptContent}
          </pre>
        </div>
        <div className="flex items-center justify-between gap-3 border-t border-[var(--border)] p-4">
          {refusal ? (
            <span role="alert" className="text-[12px] text-rose-400">
              {refusal}
            </span>
          ) : (
            <span className="text-[12px] text-[var(--text-muted)]">
              {enabled ? '✅ This skill is active in your chat context' : '⚠️ This skill is currently disabled'}
            </span>
          )}
          <div className="flex shrink-0 gap-2">
            <button
              type="button"
              onClick={flip}
              className={joinClassNames(
                'rounded-lg border px-3 py-1.5 text-[12px] font-medium',
                enabled
                  ? 'border-rose-500/30 bg-rose-500/10 text-rose-400 hover:bg-rose-500/20'
                  : 'border-amber-500/30 bg-amber-500/10 text-amber-400 hover:bg-amber-500/20',
              )}
            >
              {enabled ? 'Disable Skill' : 'Enable Skill'}
            </button>
            <button
              type="button"
              onClick={close}
              className="rounded-lg bg-white px-3 py-1.5 text-[12px] font-medium text-[var(--accent-foreground)] hover:brightness-90"
            >
              Done
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

export default SkillDetailOverlay;
