// Work that can wait (the warm-ups after start) runs at an idle moment of the
// page. WebKitGTK has no requestIdleCallback: there a moment counts as idle
// once no input (pointer, key, wheel, touch) has come for a second, since
// what an input asked for (a conversation's read and render, say) may still be
// on its way, and would otherwise wait behind the work. At its time limit the
// work runs all the same.

/** Without requestIdleCallback: how long after the last input the page counts as idle. */
export const INPUT_QUIET_MS = 1000;
/** Without requestIdleCallback: the least wait before the work runs, so that steps leave frames between them. */
export const IDLE_GAP_MS = 50;

type IdleWindow = Window & {
  requestIdleCallback?: (run: () => void, options?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

const INPUTS = ['pointerdown', 'keydown', 'wheel', 'touchstart'] as const;
const lastInput = new WeakMap<Window, number>();

function watchInput(win: Window): void {
  if (lastInput.has(win)) return;
  lastInput.set(win, Number.NEGATIVE_INFINITY);
  const note = () => lastInput.set(win, Date.now());
  for (const type of INPUTS) win.addEventListener(type, note, { capture: true, passive: true });
}

/** Runs `run` at an idle moment, within `timeout` ms; returns a function that calls it off. */
export function whenIdle(run: () => void, timeout: number, win: Window = window): () => void {
  const w = win as IdleWindow;
  if (w.requestIdleCallback) {
    const id = w.requestIdleCallback(run, { timeout });
    return () => w.cancelIdleCallback?.(id);
  }
  watchInput(win);
  const limit = Date.now() + timeout;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const check = () => {
    const now = Date.now();
    const quietAt = (lastInput.get(win) ?? Number.NEGATIVE_INFINITY) + INPUT_QUIET_MS;
    if (now >= quietAt || now >= limit) {
      timer = undefined;
      run();
      return;
    }
    timer = setTimeout(check, Math.min(quietAt, limit) - now);
  };
  timer = setTimeout(check, IDLE_GAP_MS);
  return () => {
    if (timer !== undefined) clearTimeout(timer);
  };
}
