'use client';

// The control that chooses the reasoning effort of the next chat turns: a
// dot and label, opening a slider whose thumb grows and sheds particles.

import { useCallback, useRef, useState, type CSSProperties } from 'react';
import { joinClassNames } from '@/lib/cn';
import { THINKING_LEVELS, levelPosition, sliderFigures, type ThinkingLevel } from './thinking-levels';
import { usePopoverDismiss } from './use-popover-dismiss';

export type ThinkingLevelPickerProps = {
  value: ThinkingLevel;
  onChange: (level: ThinkingLevel) => void;
};

export function ThinkingLevelPicker({ value, onChange }: ThinkingLevelPickerProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement | null>(null);
  const close = useCallback(() => setOpen(false), []);
  usePopoverDismiss(open, root, close);
  const p = levelPosition(value);
  const info = THINKING_LEVELS[p];
  const fig = sliderFigures(value);

  return (
    <div ref={root} className="relative">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
        className="flex items-center gap-1.5 rounded-full px-2 py-0.5 text-[12px] text-[var(--text-muted)] transition-colors hover:text-[var(--text)]"
      >
        <span className="h-2 w-2 rounded-full" style={{ background: info.color }} />
        <span>{info.label}</span>
      </button>
      {open && (
        <div
          role="dialog"
          aria-label="Thinking level"
          className="absolute bottom-full left-0 z-50 mb-2 w-[256px] rounded-lg border border-[var(--border)] bg-[var(--bg-elevated)] p-3 shadow-xl"
        >
          <div className="flex items-center gap-2 text-[12.5px] text-[var(--text)]">
            <span className="h-2.5 w-2.5 rounded-full" style={{ background: info.color }} />
            <span>{info.label} thinking</span>
          </div>
          <div className="mt-1 text-[11px] text-[var(--text-muted)]">{info.description}</div>
          <div className="relative mt-5 h-5">
            <div className="absolute inset-x-0 top-1/2 h-1 -translate-y-1/2 rounded-full bg-white/10" />
            {THINKING_LEVELS.map((l, i) => (
              <span
                key={l.level}
                className="absolute top-1/2 h-1 w-1 -translate-x-1/2 -translate-y-1/2 rounded-full bg-white/25"
                style={{ left: `${(i / 4) * 100}%` }}
              />
            ))}
            <div
              data-testid="thinking-thumb"
              className="pointer-events-none absolute top-1/2 transition-[left] duration-200"
              style={{ left: `${fig.leftPercent}%` }}
            >
              {fig.particles.map((pt, k) => (
                <span
                  key={`${value}-${k}`}
                  className="thinking-particle absolute top-0 left-0 rounded-full"
                  style={
                    {
                      width: pt.size,
                      height: pt.size,
                      background: fig.color,
                      boxShadow: `0 0 6px ${fig.color}`,
                      animationDuration: `${pt.cycleS}s`,
                      animationDelay: `${pt.delayS}s`,
                      '--particle-drift': `${pt.driftPx}px`,
                    } as CSSProperties
                  }
                />
              ))}
              <span
                className="absolute top-0 left-0 block -translate-x-1/2 -translate-y-1/2 rounded-full bg-zinc-200"
                style={{
                  width: fig.thumbDiameter,
                  height: fig.thumbDiameter,
                  boxShadow: `0 1px 3px rgba(0,0,0,0.5), 0 0 10px ${fig.glow}`,
                }}
              />
            </div>
            <input
              type="range"
              min={0}
              max={4}
              step={1}
              value={p}
              aria-label="Thinking effort"
              onChange={(e) => onChange(THINKING_LEVELS[Number(e.target.value)]?.level ?? value)}
              className="absolute inset-0 h-full w-full cursor-pointer opacity-0"
            />
          </div>
          <div className="mt-2 flex justify-between text-[9px]">
            {THINKING_LEVELS.map((l, i) => (
              <span
                key={l.level}
                className={joinClassNames(i === p ? 'font-semibold text-[var(--text)]' : 'text-[var(--text-muted)]')}
              >
                {l.label}
              </span>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
