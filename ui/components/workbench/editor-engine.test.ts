import { describe, expect, it, vi } from 'vitest';
import {
  EDITOR_OPTIONS,
  EDITOR_THEME,
  WARM_UP_FRAMES,
  WARM_UP_HOLD_MS,
  WARM_UP_TEXT,
  warmUpEditor,
  type WarmUpEngine,
} from './editor-engine';

function fakeEngine(fail: 'create' | 'render' | null = null) {
  const seen: { attached: boolean; hidden: boolean; options: Record<string, unknown> }[] = [];
  const log: string[] = [];
  const engine: WarmUpEngine = {
    editor: {
      create: (host, options) => {
        seen.push({ attached: host.isConnected, hidden: host.style.visibility === 'hidden', options });
        if (fail === 'create') throw new Error('no editor');
        return {
          dispose: () => log.push('dispose editor'),
          getModel: () => ({ dispose: () => log.push('dispose model') }),
          setScrollTop: (top) => log.push(`scroll ${top}`),
          render: () => {
            if (fail === 'render') throw new Error('no render');
            log.push('render');
          },
        };
      },
    },
  };
  return { engine, seen, log };
}

// Frames and the hold are steps the test sees in the log.
function steps(log: string[]) {
  return {
    frame: vi.fn(async () => {
      log.push('frame');
    }),
    wait: vi.fn(async (ms: number) => {
      log.push(`wait ${ms}`);
    }),
  };
}

describe('warmUpEditor', () => {
  it('renders a page of code out of sight over several frames, holds it, and leaves nothing behind', async () => {
    const before = document.body.childElementCount;
    const { engine, seen, log } = fakeEngine();
    const { frame, wait } = steps(log);
    await warmUpEditor(engine, document, frame, wait);
    expect(seen).toHaveLength(1);
    expect(seen[0].attached).toBe(true);
    expect(seen[0].hidden).toBe(true);
    expect(seen[0].options).toMatchObject({
      fontSize: EDITOR_OPTIONS.fontSize,
      theme: EDITOR_THEME,
      value: WARM_UP_TEXT,
    });
    // One render a frame, each scrolled, so no round renders more than once.
    expect(log.filter((l) => l === 'render')).toHaveLength(WARM_UP_FRAMES);
    expect(frame).toHaveBeenCalledTimes(WARM_UP_FRAMES);
    expect(log.slice(0, 3)).toEqual(['frame', expect.stringMatching(/^scroll /), 'render']);
    expect(new Set(log.filter((l) => l.startsWith('scroll '))).size).toBeGreaterThan(1);
    expect(log.slice(-3)).toEqual([`wait ${WARM_UP_HOLD_MS}`, 'dispose editor', 'dispose model']);
    expect(document.body.childElementCount).toBe(before);
  });

  it.each(['create', 'render'] as const)('takes its host away when the %s fails', async (fail) => {
    const before = document.body.childElementCount;
    const { engine, log } = fakeEngine(fail);
    await expect(warmUpEditor(engine, document, steps(log).frame, steps(log).wait)).rejects.toThrow();
    expect(document.body.childElementCount).toBe(before);
    if (fail === 'render') expect(log.slice(-2)).toEqual(['dispose editor', 'dispose model']);
  });
});
