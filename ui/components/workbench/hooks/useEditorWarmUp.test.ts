import { renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { IDLE_GAP_MS, INPUT_QUIET_MS } from '@/lib/idle';
import { EDITOR_WARM_UP_DELAY_MS, EDITOR_WARM_UP_IDLE_LIMIT_MS, useEditorWarmUp } from './useEditorWarmUp';

describe('useEditorWarmUp', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    Reflect.deleteProperty(window, 'requestIdleCallback');
    Reflect.deleteProperty(window, 'cancelIdleCallback');
  });

  it('evaluates the engine once, after the delay, at the first idle period of the shown workbench', () => {
    const idle: (() => void)[] = [];
    const request = vi.fn((run: () => void) => idle.push(run));
    Object.assign(window, { requestIdleCallback: request });
    const prepare = vi.fn(() => Promise.resolve());
    const { rerender } = renderHook(({ shown }) => useEditorWarmUp(shown, prepare), { initialProps: { shown: false } });
    vi.advanceTimersByTime(EDITOR_WARM_UP_DELAY_MS * 2);
    expect(request).not.toHaveBeenCalled();
    rerender({ shown: true });
    vi.advanceTimersByTime(EDITOR_WARM_UP_DELAY_MS - 1);
    expect(request).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(request).toHaveBeenCalledWith(expect.any(Function), { timeout: EDITOR_WARM_UP_IDLE_LIMIT_MS });
    expect(prepare).not.toHaveBeenCalled();
    idle[0]();
    expect(prepare).toHaveBeenCalledTimes(1);
  });

  it('does nothing once the workbench is gone, and evaluates after the delay where the page has no idle call', () => {
    const prepare = vi.fn(() => Promise.reject(new Error('no engine')));
    const gone = renderHook(() => useEditorWarmUp(true, prepare));
    gone.unmount();
    vi.advanceTimersByTime(EDITOR_WARM_UP_DELAY_MS + IDLE_GAP_MS);
    expect(prepare).not.toHaveBeenCalled();
    renderHook(() => useEditorWarmUp(true, prepare));
    vi.advanceTimersByTime(EDITOR_WARM_UP_DELAY_MS + IDLE_GAP_MS);
    expect(prepare).toHaveBeenCalledTimes(1);
  });

  // A conversation clicked just before the delay ends opens first: the 3.7 MB script waits.
  it('waits for the input just made where the page has no idle call', () => {
    const prepare = vi.fn(() => Promise.resolve());
    renderHook(() => useEditorWarmUp(true, prepare));
    vi.advanceTimersByTime(EDITOR_WARM_UP_DELAY_MS - 10);
    window.dispatchEvent(new Event('pointerdown'));
    vi.advanceTimersByTime(INPUT_QUIET_MS - 1);
    expect(prepare).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(prepare).toHaveBeenCalledTimes(1);
  });
});
