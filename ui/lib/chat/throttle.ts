// Runs a function at most once per interval: a call after a quiet interval
// runs at once, calls within the interval collapse into one trailing run
// with the newest arguments.

export type Throttled<A extends unknown[]> = {
  call(...args: A): void;
  /** Runs the waiting call now, if there is one. */
  flush(): void;
  /** Drops the waiting call. */
  cancel(): void;
  /** The arguments of the waiting call, or null. */
  pending(): A | null;
};

export type Clock = {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
};

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export function throttle<A extends unknown[]>(
  run: (...args: A) => void,
  intervalMs: number,
  clock: Clock = systemClock,
): Throttled<A> {
  let lastRun = Number.NEGATIVE_INFINITY;
  let waiting: A | null = null;
  let timer: unknown = null;

  const fire = () => {
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
    const args = waiting;
    waiting = null;
    if (args === null) return;
    lastRun = clock.now();
    run(...args);
  };

  return {
    call(...args: A) {
      waiting = args;
      if (timer !== null) return;
      const wait = lastRun + intervalMs - clock.now();
      if (wait <= 0) fire();
      else timer = clock.setTimeout(fire, wait);
    },
    flush: fire,
    cancel() {
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      waiting = null;
    },
    pending: () => waiting,
  };
}
