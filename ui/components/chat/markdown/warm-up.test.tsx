import hljs from 'highlight.js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { WARM_LANGUAGES, warmUpAnswers } from './warm-up';

type Idle = (run: () => void, options?: { timeout: number }) => number;

describe('warmUpAnswers', () => {
  afterEach(() => {
    Reflect.deleteProperty(window, 'requestIdleCallback');
    Reflect.deleteProperty(window, 'cancelIdleCallback');
    vi.restoreAllMocks();
  });

  it('does one step per idle moment, compiles the common grammars and renders outside the page, once', () => {
    const waiting: (() => void)[] = [];
    const request = vi.fn<Idle>((run) => waiting.push(run));
    Object.assign(window, { requestIdleCallback: request, cancelIdleCallback: vi.fn() });
    const load = vi.fn().mockResolvedValue([]);
    Object.defineProperty(document, 'fonts', { value: { load }, configurable: true });
    for (const language of WARM_LANGUAGES) expect(hljs.getLanguage(language)?.isCompiled, language).toBeFalsy();

    warmUpAnswers();
    expect(waiting).toHaveLength(1);
    expect(request.mock.calls[0][1]).toEqual({ timeout: 3000 });
    const highlight = vi.spyOn(hljs, 'highlight');
    let steps = 0;
    const before = document.body.innerHTML;
    while (waiting.length > 0) {
      const run = waiting.shift() as () => void;
      run();
      steps++;
      // One step, then a wait for the next idle moment.
      expect(waiting.length).toBeLessThanOrEqual(1);
    }
    expect(load).toHaveBeenCalledWith('400 12px "IBM Plex Mono"');
    for (const language of WARM_LANGUAGES) expect(hljs.getLanguage(language)?.isCompiled, language).toBe(true);
    // The sample answer's code went through the renderer's own highlighting.
    expect(highlight.mock.calls.map((c) => (c[1] as { language?: string } | undefined)?.language)).toEqual(
      expect.arrayContaining([...WARM_LANGUAGES, 'ts', 'python']),
    );
    expect(document.body.innerHTML).toBe(before);
    expect(steps).toBeGreaterThan(WARM_LANGUAGES.length);

    // Once a page.
    warmUpAnswers();
    expect(waiting).toHaveLength(0);
  });
});

describe('warmUpAnswers, stopped', () => {
  it('stops at once, and starts again at the next call', async () => {
    vi.resetModules();
    const { warmUpAnswers: fresh } = await import('./warm-up');
    const waiting: (() => void)[] = [];
    const cancel = vi.fn();
    Object.assign(window, { requestIdleCallback: vi.fn<Idle>((run) => waiting.push(run)), cancelIdleCallback: cancel });
    const stop = fresh();
    stop();
    expect(cancel).toHaveBeenCalledWith(1);
    // A callback that fires all the same does nothing.
    waiting.shift()?.();
    expect(waiting).toHaveLength(0);
    fresh();
    expect(waiting).toHaveLength(1);
    Reflect.deleteProperty(window, 'requestIdleCallback');
    Reflect.deleteProperty(window, 'cancelIdleCallback');
  });
});
