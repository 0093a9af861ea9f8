import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const native = vi.hoisted(() => ({
  invoke: vi.fn<(cmd: string, args?: Record<string, unknown>) => Promise<unknown>>(),
  handlers: new Map<string, () => void>(),
}));
vi.mock('@/lib/native', () => ({
  isDesktopHost: () => true,
  invoke: native.invoke,
  listen: async (event: string, handler: () => void) => {
    native.handlers.set(event, handler);
    return () => native.handlers.delete(event);
  },
  windowLabel: () => 'main',
}));

import type { EditorTab } from '@/lib/types';
import type { PromptRequest } from './usePromptQueue';
import { CLOSE_REQUESTED_EVENT, useWindowClose } from './useWindowClose';

type Props = Parameters<typeof useWindowClose>[0];

const clean: EditorTab = { path: '/p/a.ts', content: 'a', dirty: false };
const dirty = (path: string): EditorTab => ({ path, content: 'x', dirty: true });

function setup(initial: Partial<Props>) {
  const props: Props = {
    tabs: [clean],
    savesInFlight: 0,
    waitForSaves: vi.fn(async () => true),
    saveAll: vi.fn(async () => true),
    ask: vi.fn(async () => 'cancel'),
    ...initial,
  };
  const hook = renderHook((p: Props) => useWindowClose(p), { initialProps: props });
  const requestClose = async () => {
    await act(async () => {
      native.handlers.get(CLOSE_REQUESTED_EVENT)?.();
      await new Promise((r) => setTimeout(r, 0));
    });
  };
  return { props, hook, requestClose };
}

const commands = () => native.invoke.mock.calls.map(([cmd, args]) => (args ? `${cmd} ${JSON.stringify(args)}` : cmd));
const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  native.invoke.mockReset();
  native.invoke.mockResolvedValue(null);
  native.handlers.clear();
});

describe('the close guard', () => {
  it('is on while a tab is unsaved or a save is under way, and off when the workbench goes', async () => {
    const { hook, props } = setup({});
    await settle();
    hook.rerender({ ...props, tabs: [clean, dirty('/p/b.ts')] });
    await settle();
    hook.rerender({ ...props, tabs: [clean], savesInFlight: 1 });
    await settle();
    hook.rerender({ ...props, tabs: [clean], savesInFlight: 0 });
    await settle();
    hook.unmount();
    await settle();
    expect(commands()).toEqual([
      'set_close_guard {"enabled":false}',
      'set_close_guard {"enabled":true}',
      'set_close_guard {"enabled":false}',
      'set_close_guard {"enabled":false}',
    ]);
  });
});

describe('a close request', () => {
  it.each([
    { answer: 'cancel', saved: true, closes: false },
    { answer: 'discard', saved: true, closes: true },
    { answer: 'save', saved: true, closes: true },
    { answer: 'save', saved: false, closes: false },
  ])('with unsaved tabs asks first: $answer (saved: $saved)', async ({ answer, saved, closes }) => {
    const { props, requestClose } = setup({
      tabs: [dirty('/p/a.ts'), dirty('/p/b.ts')],
      ask: vi.fn(async () => answer),
      saveAll: vi.fn(async () => saved),
    });
    await settle();
    native.invoke.mockClear();
    await requestClose();
    expect(props.ask).toHaveBeenCalledTimes(1);
    const question = vi.mocked(props.ask).mock.calls[0][0];
    expect(question.title).toBe('Save changes to 2 files?');
    expect(question.choices.map((c) => c.label)).toEqual(['Cancel', "Don't Save", 'Save All']);
    expect(props.saveAll).toHaveBeenCalledTimes(answer === 'save' ? 1 : 0);
    expect(commands()).toEqual(closes ? ['set_close_guard {"enabled":false}', 'close_window'] : []);
  });

  it('waits for the saves under way, then closes without a question when nothing is left unsaved', async () => {
    const { props, requestClose } = setup({ tabs: [clean], savesInFlight: 1 });
    await settle();
    native.invoke.mockClear();
    await requestClose();
    expect(props.waitForSaves).toHaveBeenCalledWith(5000);
    expect(props.ask).not.toHaveBeenCalled();
    expect(commands()).toEqual(['set_close_guard {"enabled":false}', 'close_window']);
  });

  it('names the one unsaved file, and asks once however often the close is repeated', async () => {
    let answer: (choice: string) => void = () => undefined;
    const ask = vi.fn((_question: PromptRequest) => new Promise<string>((r) => (answer = r)));
    const { requestClose } = setup({ tabs: [dirty('/p/src/main.rs')], ask });
    await settle();
    await requestClose();
    await requestClose();
    expect(ask).toHaveBeenCalledTimes(1);
    expect(ask.mock.calls[0][0].title).toBe('Save changes to "main.rs"?');
    await act(async () => answer('cancel'));
    await requestClose();
    expect(ask).toHaveBeenCalledTimes(2);
  });
});
