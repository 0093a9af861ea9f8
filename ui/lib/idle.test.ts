import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IDLE_GAP_MS, INPUT_QUIET_MS, whenIdle } from './idle';

describe('whenIdle', () => {
  let base = 0;
  beforeEach(() => {
    vi.useFakeTimers();
    // Far from the last case's inputs.
    base += 1e9;
    vi.setSystemTime(base);
  });
  afterEach(() => {
    vi.useRealTimers();
    Reflect.deleteProperty(window, 'requestIdleCallback');
    Reflect.deleteProperty(window, 'cancelIdleCallback');
  });

  it("uses the engine's idle call where it has one, and calls it off", () => {
    const request = vi.fn((_run: () => void, _options?: { timeout: number }) => 7);
    const cancelIdle = vi.fn();
    Object.assign(window, { requestIdleCallback: request, cancelIdleCallback: cancelIdle });
    const run = vi.fn();
    const cancel = whenIdle(run, 3000);
    expect(request).toHaveBeenCalledWith(run, { timeout: 3000 });
    cancel();
    expect(cancelIdle).toHaveBeenCalledWith(7);
  });

  // Without it (WebKitGTK): when the work runs, ms after it was asked for, given the inputs that came.
  const cases: { what: string; inputsAt: number[]; limit: number; runsAt: number }[] = [
    { what: 'no input', inputsAt: [], limit: 5000, runsAt: IDLE_GAP_MS },
    { what: 'an input just before', inputsAt: [-100], limit: 5000, runsAt: INPUT_QUIET_MS - 100 },
    { what: 'an input meanwhile', inputsAt: [30], limit: 5000, runsAt: 30 + INPUT_QUIET_MS },
    { what: 'an input long before', inputsAt: [-INPUT_QUIET_MS - 1], limit: 5000, runsAt: IDLE_GAP_MS },
    {
      what: 'inputs that keep coming',
      inputsAt: Array.from({ length: 40 }, (_, i) => 10 + i * 200),
      limit: 3000,
      runsAt: 3000,
    },
  ];
  it.each(cases)('without the idle call: $what', ({ inputsAt, limit, runsAt }) => {
    const start = base + 1000;
    const events = [...inputsAt].sort((a, b) => a - b);
    // Inputs before the ask.
    while (events.length > 0 && events[0] < 0) {
      vi.setSystemTime(start + (events.shift() as number));
      window.dispatchEvent(new Event('keydown'));
    }
    vi.setSystemTime(start);
    const run = vi.fn();
    whenIdle(run, limit);
    let ranAt = -1;
    for (let t = 1; t <= limit + 1000 && ranAt < 0; t++) {
      vi.advanceTimersByTime(1);
      if (events[0] === t) {
        events.shift();
        window.dispatchEvent(new Event('pointerdown'));
      }
      if (run.mock.calls.length > 0) ranAt = t;
    }
    expect(ranAt).toBe(runsAt);
    expect(run).toHaveBeenCalledTimes(1);
  });

  it('without the idle call: called off, it never runs', () => {
    const run = vi.fn();
    const cancel = whenIdle(run, 1000);
    vi.advanceTimersByTime(IDLE_GAP_MS - 1);
    cancel();
    vi.advanceTimersByTime(5000);
    expect(run).not.toHaveBeenCalled();
  });
});
