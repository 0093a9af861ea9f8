'use client';

// The question of the prompt queue: a modal with one button per answer; the
// primary answer takes the focus and Escape chooses the cancelling one.

import { useEffect, useRef } from 'react';
import { joinClassNames } from '@/lib/cn';
import type { QueuedPrompt } from '@/components/workbench/hooks/usePromptQueue';

export function PromptDialog({ prompt, onChoose }: { prompt: QueuedPrompt; onChoose: (choice: string) => void }) {
  const primaryRef = useRef<HTMLButtonElement | null>(null);
  // biome-ignore lint/correctness/useExhaustiveDependencies: each new question takes the focus to its primary answer
  useEffect(() => {
    primaryRef.current?.focus();
  }, [prompt]);
  return (
    <div
      className="fixed inset-0 z-[200] flex items-center justify-center bg-black/50"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          onChoose(prompt.cancelId);
        }
      }}
    >
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="ide-prompt-title"
        aria-describedby="ide-prompt-message"
        className="w-[420px] max-w-[90vw] rounded-lg border border-[var(--border-strong)] bg-[var(--bg-elevated)] p-5 shadow-xl"
      >
        <h2 id="ide-prompt-title" className="text-sm font-semibold text-[var(--text)]">
          {prompt.title}
        </h2>
        <p id="ide-prompt-message" className="mt-2 text-xs leading-5 text-[var(--text-muted)]">
          {prompt.message}
        </p>
        <div className="mt-5 flex justify-end gap-2">
          {prompt.choices.map((choice) => (
            <button
              key={choice.id}
              type="button"
              ref={choice.primary ? primaryRef : undefined}
              onClick={() => onChoose(choice.id)}
              className={joinClassNames(
                'rounded-md px-3 py-1.5 text-xs transition-colors',
                'border border-[var(--border)] text-[var(--text)] hover:bg-white/8',
                choice.primary &&
                  'border-transparent bg-[var(--accent)] text-[var(--accent-foreground)] hover:bg-[var(--accent)]/90',
              )}
            >
              {choice.label}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
