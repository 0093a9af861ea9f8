'use client';

import { Component, type ErrorInfo, type ReactNode } from 'react';

type Props = { children?: ReactNode };
type State = { hasError: boolean; error: Error | null };

const FALLBACK_MESSAGE = 'An unexpected error occurred during client execution.';

function reloadPage() {
  window.location.reload();
}

function clearStorageAndReload() {
  // A storage failure stops here without a reload: reloading into the same
  // broken state would only show this view again.
  try {
    window.localStorage.clear();
    window.sessionStorage.clear();
  } catch {
    return;
  }
  window.location.reload();
}

// Last line of defence around the whole page. It never resets: the only way
// back is a reload.
export default class ErrorBoundary extends Component<Props, State> {
  state: State = { hasError: false, error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { hasError: true, error: error as Error | null };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('[IDE Root ErrorBoundary]', error, info);
  }

  render() {
    if (!this.state.hasError) return this.props.children;
    const { error } = this.state;
    // Anything can be thrown; only a non-empty string message or stack is shown.
    const message = typeof error?.message === 'string' && error.message ? error.message : FALLBACK_MESSAGE;
    const stack = typeof error?.stack === 'string' ? error.stack : '';
    return (
      <div className="flex h-full min-h-screen w-full items-center justify-center bg-[var(--bg)] p-8 font-sans text-[var(--text)]">
        <div className="w-full max-w-[576px] rounded-xl border border-rose-500/20 bg-rose-950/20 p-6 shadow-2xl">
          <h1 className="text-[18px] font-semibold text-rose-200">Vexal IDE Client Error</h1>
          <p className="mt-2 text-[12px] text-white/70">{message}</p>
          {stack ? (
            <pre className="mt-4 max-h-[240px] overflow-auto whitespace-pre-wrap break-words rounded-lg bg-black/60 p-3 font-mono text-[11px] text-rose-200">
              {stack}
            </pre>
          ) : null}
          <div className="mt-5 flex gap-3">
            <button
              type="button"
              onClick={reloadPage}
              className="rounded-md bg-rose-500/20 px-3 py-1.5 text-[12px] font-medium text-rose-100 hover:bg-rose-500/30"
            >
              Reload IDE
            </button>
            <button
              type="button"
              onClick={clearStorageAndReload}
              className="rounded-md border border-white/10 bg-white/5 px-3 py-1.5 text-[12px] font-medium text-white/80 hover:bg-white/10"
            >
              Clear Cache &amp; Reload
            </button>
          </div>
        </div>
      </div>
    );
  }
}
