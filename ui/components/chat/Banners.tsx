'use client';

// The bars above the composer: a failed turn (Retry, Continue), the
// checkpoint after the tool-step limit (Continue), a conversation that could
// not be saved, and a notice of what the backend refused outside a turn (a
// conversation's skills and tools).

import { ArrowRight, CircleAlert, HardDriveDownload, ListTodo, RotateCcw, TriangleAlert, X } from 'lucide-react';

type ErrorProps = {
  text: string;
  /** The empty panel's short form: only Retry. */
  short?: boolean;
  busy: boolean;
  onRetry: () => void;
  onContinue?: () => void;
};

const button =
  'flex shrink-0 items-center gap-1 rounded-md px-2 py-1 text-[11.5px] transition-colors hover:bg-white/10 disabled:opacity-40';

export function ErrorBanner({ text, short = false, busy, onRetry, onContinue }: ErrorProps) {
  return (
    <div
      role="alert"
      data-testid="error-banner"
      className="flex w-full items-center gap-2 rounded-lg border border-rose-500/30 bg-rose-500/10 px-3 py-1.5 text-[12px] text-rose-200"
    >
      <CircleAlert size={14} className="shrink-0 text-rose-400" />
      <span className="min-w-0 flex-1 truncate" title={text}>
        {text}
      </span>
      <button
        type="button"
        title={short ? undefined : 'Retry previous turn'}
        disabled={busy}
        onClick={onRetry}
        className={button}
      >
        <RotateCcw size={12} />
        Retry
      </button>
      {!short && onContinue && (
        <button type="button" title="Continue execution" disabled={busy} onClick={onContinue} className={button}>
          <ArrowRight size={12} />
          Continue
        </button>
      )}
    </div>
  );
}

export function CheckpointBanner({
  steps,
  busy,
  onContinue,
}: {
  steps: number;
  busy: boolean;
  onContinue: () => void;
}) {
  return (
    <div
      data-testid="checkpoint-banner"
      className="flex w-full items-center gap-2 rounded-lg border border-sky-500/30 bg-sky-500/10 px-3 py-1.5 text-[12px] text-sky-100"
    >
      <ListTodo size={14} className="shrink-0 text-sky-400" />
      <span className="min-w-0 flex-1">
        Execution checkpoint reached ({steps} tool steps completed). Continue with the next steps?
      </span>
      <button type="button" disabled={busy} onClick={onContinue} className={button}>
        <ArrowRight size={12} />
        Continue
      </button>
    </div>
  );
}

/** The conversation could not be stored: why, and that it is kept and saved again. */
export function SaveFailedBanner({ reason }: { reason: string }) {
  return (
    <div
      role="alert"
      data-testid="save-failed-banner"
      className="flex w-full items-start gap-2 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-1.5 text-[12px] text-amber-100"
    >
      <HardDriveDownload size={14} className="mt-0.5 shrink-0 text-amber-400" />
      <span className="min-w-0 flex-1">
        This conversation could not be saved: {reason.replace(/\.$/, '')}. It stays here, and saving is tried again
        every few seconds until it works.
      </span>
    </div>
  );
}

/** What the backend refused outside a turn (a new conversation, the skills and tools), until dismissed. */
export function NoticeBanner({ text, onDismiss }: { text: string; onDismiss?: () => void }) {
  return (
    <div
      role="alert"
      data-testid="notice-banner"
      className="flex w-full items-center gap-2 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-1.5 text-[12px] text-amber-100"
    >
      <TriangleAlert size={14} className="shrink-0 text-amber-400" />
      <span className="min-w-0 flex-1">{text}</span>
      {onDismiss && (
        <button type="button" aria-label="Dismiss" title="Dismiss" onClick={onDismiss} className={button}>
          <X size={12} />
        </button>
      )}
    </div>
  );
}
