import { afterEach, describe, expect, it, vi } from 'vitest';
import { BackendRefusal } from '@/lib/backend-client';
import type { ChatMessage } from '@/lib/types';
import { createHarness, type Harness, settle, toolTag } from '@/test-support/loop-harness';

let h: Harness;
afterEach(() => h?.loop.unmount());

const msg = (role: 'user' | 'assistant', content: string, createdAt = 1): ChatMessage => ({ role, content, createdAt });

describe('loading a session', () => {
  it('shows the stored history, clears the cards of another conversation and does not write it back', async () => {
    h = createHarness();
    h.stored.set('s1', [msg('user', 'a'), msg('assistant', 'b')]);
    await h.start();
    h.loop.dismissCard(1);
    h.stored.set('s2', [msg('user', 'c')]);
    await h.setProps({ sessionId: 's2' });
    expect(h.state.messages).toEqual([msg('user', 'c')]);
    expect(h.state.dismissedCardIndexes.size).toBe(0);
    expect(h.state.historyLoaded).toBe(true);
    expect(h.deps.writeChatHistory).not.toHaveBeenCalled();
  });

  it('shows a list the store still holds in one update, without a read', async () => {
    h = createHarness();
    h.stored.set('s1', [msg('user', 'a'), msg('assistant', 'b')]);
    h.stored.set('s2', [msg('user', 'c')]);
    await h.start();
    await h.setProps({ sessionId: 's2' });
    h.deps.keptChatHistory = vi.fn((id: string) => (id === 's1' ? [msg('user', 'a'), msg('assistant', 'b')] : null));
    const states: Array<{ loaded: boolean; shown: number }> = [];
    const stop = h.loop.subscribe(() => states.push({ loaded: h.state.historyLoaded, shown: h.state.messages.length }));
    await h.setProps({ sessionId: 's1' });
    stop();
    expect(h.state.messages).toEqual([msg('user', 'a'), msg('assistant', 'b')]);
    expect(states).toEqual([{ loaded: true, shown: 2 }]);
    expect(h.deps.readChatHistory).toHaveBeenCalledTimes(2); // s1 and s2 once each
    expect(h.state.canSend).toBe(true);
    // Another session the store does not hold is read.
    h.stored.set('s3', [msg('user', 'd')]);
    await h.setProps({ sessionId: 's3' });
    expect(h.deps.readChatHistory).toHaveBeenLastCalledWith('s3');
    expect(h.state.messages).toEqual([msg('user', 'd')]);
    await h.send('next');
    expect(h.writes.at(-1)?.sessionId).toBe('s3');
  });

  it('drops a late load of a session that is no longer current', async () => {
    h = createHarness({ slowLoads: true });
    await h.start({ sessionId: 'A' });
    await h.setProps({ sessionId: 'B' });
    await h.answerLoad('B', [msg('user', 'b')]);
    await h.answerLoad('A', [msg('user', 'a')]);
    expect(h.state.messages).toEqual([msg('user', 'b')]);
    await h.send('next');
    expect(h.writes.every((w) => w.sessionId === 'B')).toBe(true);
    expect(h.writes[0].messages.map((m) => m.content)).toEqual(['b', 'next', '']);
  });

  it('refuses to send while the load runs, so the loaded list cannot replace the message', async () => {
    h = createHarness({ slowLoads: true });
    await h.start();
    expect(h.state.canSend).toBe(false);
    await h.send('too early');
    expect(h.deps.streamChat).not.toHaveBeenCalled();
    expect(h.loop.resendMessage('also early')).toBe(false);
    await h.answerLoad('s1', [msg('user', 'stored')]);
    expect(h.state.canSend).toBe(true);
    expect(h.state.inputText).toBe('too early');
  });

  it('refuses to send after a reset until the new session has loaded, and never writes the old one', async () => {
    h = createHarness();
    h.stored.set('s1', [msg('user', 'old conversation')]);
    await h.start();
    await h.setProps({ resetKey: 1 });
    expect(h.state.messages).toEqual([]);
    await h.send('new');
    expect(h.deps.streamChat).not.toHaveBeenCalled();
    expect(h.stored.get('s1')).toEqual([msg('user', 'old conversation')]);
    await h.setProps({ sessionId: 'fresh' });
    await h.send('new');
    expect(h.stream.options.sessionId).toBe('fresh');
    expect(h.stored.get('s1')).toEqual([msg('user', 'old conversation')]);
  });

  it('sends nothing without a session', async () => {
    h = createHarness();
    await h.start({ sessionId: null });
    await h.send('hello');
    expect(h.deps.streamChat).not.toHaveBeenCalled();
    expect(h.state.canSend).toBe(false);
  });
});

describe('a chain that loses its session', () => {
  it('ends when the session changes: the old chain is aborted and nothing of it reaches the new session', async () => {
    h = createHarness();
    await h.start();
    await h.send('work in s1');
    h.stream.content(`Reading. ${toolTag('read_file', { path: 'a' })}`);
    h.stream.done();
    await settle();
    const first = h.stream;
    h.stored.set('s2', [msg('user', 'other')]);
    await h.setProps({ sessionId: 's2' });
    expect(first.aborted()).toBe(true);
    expect(h.state.isStreaming).toBe(false);
    // The old chain's list is kept under its own session, the tool marked stopped.
    expect(h.stored.get('s1')?.[1].toolCall).toMatchObject({ status: 'failed', error: 'Stopped by user' });
    h.tool.resolve({ content: 'A' });
    first.content('late');
    await settle();
    h.frame();
    await settle();
    expect(h.state.messages).toEqual([msg('user', 'other')]);
    expect(h.streams).toHaveLength(1);
    expect(h.writes.filter((w) => w.sessionId === 's2')).toEqual([]);
  });

  it('ends on a reset; the reset stays empty', async () => {
    h = createHarness();
    await h.start();
    await h.send('go');
    h.stream.content('text');
    await h.setProps({ resetKey: 1 });
    h.stream.done();
    h.frame();
    await settle();
    expect(h.state.messages).toEqual([]);
    expect(h.stored.get('s1')?.map((m) => m.content)).toEqual(['go', 'text']);
  });

  it('"/reset" while a tool runs: the store stays cleared and nothing is saved again', async () => {
    h = createHarness();
    await h.start();
    await h.send('go');
    h.stream.content(toolTag('execute_command', { command: 'make' }));
    h.stream.done();
    await settle();
    const writesBefore = h.writes.length;
    h.loop.resetChat();
    await settle();
    expect(h.deps.clearChatHistory).toHaveBeenCalledWith('s1');
    expect(h.state.messages).toEqual([]);
    h.tool.resolve({ exitCode: 0 });
    h.stream.content('late');
    await settle();
    h.frame();
    h.advance(5_000);
    await settle();
    expect(h.stored.has('s1')).toBe(false);
    expect(h.writes).toHaveLength(writesBefore);
    expect(h.state.messages).toEqual([]);
    expect(h.onHistorySaved).toHaveBeenCalled();
    // The cleared conversation takes new prompts at once.
    await h.send('again');
    expect(h.stored.get('s1')?.[0].content).toBe('again');
  });

  it('ends on unmount and stores the list as it stood', async () => {
    h = createHarness();
    await h.start();
    await h.send('go');
    h.stream.content('partial');
    h.loop.unmount();
    await settle();
    expect(h.stream.aborted()).toBe(true);
    expect(h.stored.get('s1')?.map((m) => m.content)).toEqual(['go', 'partial']);
  });
});

describe('saving while an answer streams', () => {
  it('writes a few times per second, refreshes the list every ~2 s, and ends holding exactly the last list', async () => {
    h = createHarness();
    // An earlier exchange: no title request adds its own refresh at the end.
    h.stored.set('s1', [msg('user', 'earlier')]);
    await h.start();
    await h.send('long answer');
    const start = h.writes.length;
    let expected = '';
    for (let i = 0; i < 1000; i++) {
      const chunk = `c${i} `;
      expected += chunk;
      h.stream.content(chunk);
      if (i % 4 === 3) {
        h.frame();
        h.advance(25);
        await settle(2);
      }
    }
    h.frame();
    await settle();
    // 250 frames over ~6.25 s: about 16 writes at 400 ms, not one per chunk or per frame.
    const streamed = h.writes.length - start;
    expect(streamed).toBeGreaterThan(5);
    expect(streamed).toBeLessThan(25);
    const refreshes = h.onHistorySaved.mock.calls.length;
    expect(refreshes).toBeLessThanOrEqual(5);
    // Every save of the chain says an answer streams (the host then collects nothing) ...
    expect(h.writes.slice(start - 1).every((w) => w.streaming)).toBe(true);
    h.stream.done();
    await settle();
    expect(h.onHistorySaved.mock.calls.length).toBe(refreshes + 1);
    expect(h.stored.get('s1')).toEqual(h.state.messages);
    expect(h.state.messages[2].content).toBe(expected);
    // ... and its last one that the chain has ended.
    expect(h.writes.at(-1)?.streaming).toBe(false);
  });

  it('writes the waiting list when the page is hidden', async () => {
    h = createHarness();
    await h.start();
    await h.send('go');
    h.stream.content('a');
    h.frame();
    h.stream.content('b');
    h.frame();
    await settle();
    expect(h.stored.get('s1')?.[1].content).not.toBe('ab');
    window.dispatchEvent(new Event('pagehide'));
    await settle();
    expect(h.stored.get('s1')?.[1].content).toBe('ab');
  });

  it('records the project at a send and only again when it changed', async () => {
    h = createHarness();
    await h.start();
    await h.send('one');
    h.stream.done();
    await settle();
    await h.send('two');
    h.stream.done();
    await settle();
    expect(h.deps.setChatProject).toHaveBeenCalledWith('s1', 'app', '/home/u/app');
    // Each send records it; the saves in between do not repeat it.
    expect(h.deps.setChatProject).toHaveBeenCalledTimes(2);
  });

  it.each<[string, ChatMessage[]]>([
    ['an empty list', []],
    ['a loaded list nobody changed', [msg('user', 'a'), msg('assistant', 'b')]],
  ])('never stores %s by itself', async (_name, list) => {
    h = createHarness();
    h.stored.set('s1', list);
    await h.start();
    h.loop.setInputText('typing');
    h.loop.stopGenerating();
    h.loop.setSelectedModelId('m2');
    await h.setProps({ projectName: 'other', projectPath: '/other' });
    h.advance(5_000);
    await settle();
    expect(h.deps.writeChatHistory).not.toHaveBeenCalled();
  });
});

describe('models, skills and the prompt event', () => {
  it.each<[string, string | undefined, string]>([
    ['the stored model when the list has it', 'm2', 'm2'],
    ['the first model otherwise', 'gone', 'm1'],
    ['the first model with nothing stored', undefined, 'm1'],
  ])('selects %s', async (_name, storedModel, expected) => {
    h = createHarness({ storedModel });
    await h.start();
    expect(h.state.selectedModelId).toBe(expected);
    expect(h.storage.get('vexal_ide_model')).toBe(storedModel);
  });

  it('keeps the choice when the list fails, and stores a choice made in the picker', async () => {
    h = createHarness();
    await h.start();
    h.loop.setSelectedModelId('m2');
    expect(h.storage.get('vexal_ide_model')).toBe('m2');
    (h.deps.fetchAvailableModels as unknown as { mockRejectedValueOnce(e: unknown): void }).mockRejectedValueOnce(
      new Error('x'),
    );
    await h.setProps({ token: 'other' });
    expect(h.state.availableModels).toEqual([]);
    expect(h.state.selectedModelId).toBe('m2');
  });

  it('reloads the enabled skills on their event and pushes them with the context of a send', async () => {
    h = createHarness();
    await h.start();
    const skill = { id: 'k', name: 'Kit', enabled: true } as never;
    h.setSkills([skill]);
    window.dispatchEvent(new Event('vexal_skills_changed'));
    expect(h.state.enabledSkills).toEqual([skill]);
    await h.send('hi');
    expect(h.deps.pushSessionContext).toHaveBeenCalledWith('tok', 's1', {
      projectName: 'app',
      projectPath: '/home/u/app',
      skillsPrompt: 'Kit',
      tools: [],
    });
    h.stream.done();
    await settle();
    h.loop.resendMessage('again');
    await settle();
    expect(h.deps.pushSessionContext).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['goes through', undefined, null],
    ['is refused by the backend', new BackendRefusal('skillsPrompt is too large.', 413), 'refusal'],
    ['fails on the way (no answer)', new TypeError('Failed to fetch'), 'nothing'],
  ] as const)('tells the workbench when the context push of a send %s', async (_what, failure, heard) => {
    h = createHarness();
    const onContextPushed = vi.fn();
    await h.start({ onContextPushed });
    if (failure) vi.mocked(h.deps.pushSessionContext).mockRejectedValueOnce(failure);
    await h.send('hi');
    if (heard === 'nothing') expect(onContextPushed).not.toHaveBeenCalled();
    else expect(onContextPushed).toHaveBeenCalledExactlyOnceWith(heard === null ? null : failure);
    // The turn goes on whatever the push did.
    expect(h.streams).toHaveLength(1);
  });

  it('pushes the context again when a bridge answer names a changed tool list, once for each change', async () => {
    h = createHarness();
    await h.start();
    const push = vi.mocked(h.deps.pushSessionContext);
    const fetchTools = vi.mocked(h.deps.fetchAvailableTools);
    await h.send('hi');
    expect(push).toHaveBeenCalledTimes(1);
    // A tool of the chain changed the list: the chain's session gets it before its next turns.
    h.stream.content(toolTag('srv__make-tools'));
    h.stream.done();
    await settle();
    const added = [{ name: 'srv__new' }] as never[];
    fetchTools.mockResolvedValueOnce(added);
    await h.changeTools('tools-2');
    expect(push).toHaveBeenCalledTimes(2);
    expect(push).toHaveBeenLastCalledWith('tok', 's1', {
      projectName: 'app',
      projectPath: '/home/u/app',
      skillsPrompt: '',
      tools: added,
    });
    await h.changeTools('tools-2');
    expect(push).toHaveBeenCalledTimes(2);

    // A change heard while a push still fetches the list: the list that fetch gets may be older
    // than the change (its answer can leave the bridge first), so the push fetches once more and
    // sends the newer list, still one push.
    let release: (tools: never[]) => void = () => undefined;
    fetchTools.mockImplementationOnce(() => new Promise((resolve) => (release = resolve)));
    const newest = [{ name: 'srv__newest' }] as never[];
    fetchTools.mockResolvedValueOnce(newest);
    await h.changeTools('tools-3');
    await h.changeTools('tools-4');
    release([{ name: 'srv__stale' }] as never[]);
    await settle();
    expect(push).toHaveBeenCalledTimes(3);
    expect(fetchTools).toHaveBeenCalledTimes(4);
    expect(push).toHaveBeenLastCalledWith('tok', 's1', expect.objectContaining({ tools: newest }));

    // A change heard while the previous push is on its way to the backend: the newer list is sent
    // only once the older one has landed, so the older can never overwrite it.
    let landed: () => void = () => undefined;
    push.mockImplementationOnce(() => new Promise<void>((resolve) => (landed = resolve)));
    fetchTools.mockResolvedValueOnce([{ name: 'srv__older' }] as never[]);
    const newer = [{ name: 'srv__newer' }] as never[];
    fetchTools.mockResolvedValueOnce(newer);
    await h.changeTools('tools-5');
    await settle();
    expect(push).toHaveBeenCalledTimes(4);
    await h.changeTools('tools-6');
    await settle();
    expect(push).toHaveBeenCalledTimes(4);
    landed();
    await settle();
    expect(push).toHaveBeenCalledTimes(5);
    expect(push).toHaveBeenLastCalledWith('tok', 's1', expect.objectContaining({ tools: newer }));

    // Idle, the change goes to the open conversation; an unmounted panel hears none.
    h.tool.resolve({ ok: true });
    await settle();
    h.stream.done();
    await settle();
    await h.changeTools('tools-7');
    expect(push).toHaveBeenCalledTimes(6);
    h.loop.unmount();
    expect(h.toolListeners).toBe(0);
  });

  it('fills the composer from the run-prompt event, without sending', async () => {
    h = createHarness();
    await h.start();
    window.dispatchEvent(new CustomEvent('vexal_ide_run_prompt', { detail: { prompt: '' } }));
    expect(h.state.inputText).toBe('');
    window.dispatchEvent(new CustomEvent('vexal_ide_run_prompt', { detail: { prompt: 'Use the kit' } }));
    expect(h.state.inputText).toBe('Use the kit');
    expect(h.deps.streamChat).not.toHaveBeenCalled();
  });
});
