import { act, renderHook } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AgentLoopProps } from '@/lib/agent/agent-loop';
import { createHarness, settle } from '@/test-support/loop-harness';
import { useAgentLoop } from './use-agent-loop';

const fixture = vi.hoisted(() => ({ deps: null as unknown }));
vi.mock('@/lib/agent/default-deps', () => ({ pageAgentLoopDeps: () => fixture.deps }));

function setup(initial: Partial<AgentLoopProps> = {}) {
  const h = createHarness();
  fixture.deps = h.deps;
  h.stored.set('s1', [{ role: 'user', content: 'stored', createdAt: 1 }]);
  const props: AgentLoopProps = { ...h.props, ...initial };
  const view = renderHook((p: AgentLoopProps) => useAgentLoop(p), {
    initialProps: props,
    wrapper: StrictMode,
  });
  return { h, view, props };
}

afterEach(() => {
  fixture.deps = null;
});

describe('useAgentLoop', () => {
  it('loads the session, sends, and streams into the view (also under StrictMode)', async () => {
    const { h, view } = setup();
    await act(() => settle());
    expect(view.result.current.messages.map((m) => m.content)).toEqual(['stored']);
    expect(view.result.current.canSend).toBe(true);
    act(() => view.result.current.setInputText('hello'));
    act(() => view.result.current.sendMessage());
    await act(() => settle());
    expect(h.streams).toHaveLength(1);
    expect(view.result.current.isStreaming).toBe(true);
    act(() => {
      h.stream.content('Hi!');
      h.frame();
    });
    expect(view.result.current.messages.at(-1)?.content).toBe('Hi!');
    await act(async () => {
      h.stream.done();
      await settle();
    });
    expect(view.result.current.isStreaming).toBe(false);
  });

  it('follows a new session and a reset given as props', async () => {
    const { h, view, props } = setup();
    await act(() => settle());
    h.stored.set('s2', [{ role: 'user', content: 'other', createdAt: 2 }]);
    view.rerender({ ...props, sessionId: 's2' });
    await act(() => settle());
    expect(view.result.current.messages.map((m) => m.content)).toEqual(['other']);
    view.rerender({ ...props, sessionId: 's2', resetKey: 1 });
    await act(() => settle());
    expect(view.result.current.messages).toEqual([]);
    expect(view.result.current.canSend).toBe(false);
  });

  it('keeps its actions across renders and ends a running chain when unmounted', async () => {
    const { h, view } = setup();
    await act(() => settle());
    const first = view.result.current.sendMessage;
    act(() => view.result.current.setInputText('go'));
    expect(view.result.current.sendMessage).toBe(first);
    act(() => view.result.current.sendMessage());
    await act(() => settle());
    view.unmount();
    expect(h.stream.aborted()).toBe(true);
  });
});
