'use client';

// The chip that chooses the model answering the chat, with its popover list.

import { Check, ChevronDown, Sparkles } from 'lucide-react';
import { useCallback, useRef, useState } from 'react';
import type { ModelDescriptor } from '@/lib/backend-client';
import { joinClassNames } from '@/lib/cn';
import { usePopoverDismiss } from './use-popover-dismiss';

export type ModelPickerProps = {
  models: readonly ModelDescriptor[];
  value: string;
  onChange: (id: string) => void;
};

/** The model the chip shows: the chosen one, else the first of the list. */
export function shownModel(models: readonly ModelDescriptor[], value: string): ModelDescriptor | null {
  return models.find((m) => m.id === value) ?? models[0] ?? null;
}

export function ModelPicker({ models, value, onChange }: ModelPickerProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement | null>(null);
  const close = useCallback(() => setOpen(false), []);
  usePopoverDismiss(open, root, close);
  const shown = shownModel(models, value);
  const selectedId = value || shown?.id;

  return (
    <div ref={root} className="relative">
      <button
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open && models.length > 0}
        onClick={() => setOpen((v) => !v)}
        className="flex items-center gap-1 rounded-full border border-white/8 px-2 py-0.5 text-[11px] text-[var(--text-muted)] transition-colors hover:bg-white/5 hover:text-[var(--text)]"
      >
        <Sparkles size={11} className="text-[var(--accent)]" />
        <span className="max-w-[160px] truncate">{shown ? shown.displayName : 'Select model'}</span>
        <ChevronDown size={11} className={joinClassNames('transition-transform', open && 'rotate-180')} />
      </button>
      {open && models.length > 0 && (
        <div
          role="listbox"
          aria-label="Available Models"
          className="absolute bottom-full left-0 z-50 mb-2 w-[240px] rounded-lg border border-white/10 bg-[var(--bg-popover)]/95 p-1 shadow-xl backdrop-blur"
        >
          <div className="px-2 py-1.5 text-[10px] font-semibold uppercase tracking-wider text-white/40">
            Available Models
          </div>
          {models.map((m) => {
            const selected = m.id === selectedId;
            return (
              <button
                key={m.id}
                type="button"
                role="option"
                aria-selected={selected}
                onClick={() => {
                  onChange(m.id);
                  setOpen(false);
                }}
                className={joinClassNames(
                  'flex w-full items-start gap-2 rounded-md px-2 py-1.5 text-left transition-colors hover:bg-white/5',
                  selected && 'bg-white/5',
                )}
              >
                <Check
                  size={12}
                  className={joinClassNames('mt-0.5 shrink-0 text-[var(--accent)]', !selected && 'invisible')}
                />
                <span className="min-w-0 flex-1">
                  <span className="block truncate text-[12px] text-[var(--text)]">{m.displayName}</span>
                  {m.description && (
                    <span className="block truncate text-[10.5px] text-[var(--text-dim)]">{m.description}</span>
                  )}
                </span>
                {m.badge && (
                  <span className="shrink-0 rounded-full border border-white/10 px-1.5 py-px text-[9.5px] text-white/60">
                    {m.badge}
                  </span>
                )}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
