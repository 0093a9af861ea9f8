import { afterEach, describe, expect, it } from 'vitest';
import type { ChatMessage } from '@/lib/types';
import { createHarness, type Harness, settle } from '@/test-support/loop-harness';

let h: Harness;
afterEach(() => h?.loop.unmount());

const QUESTIONS =
  'Pick.\n<questions><question id="q1" prompt="Which language?"><option>TS</option><option>Rust</option></question>' +
  '<question id="q2" prompt="Add tests?"><option>Yes</option></question></questions>';
const PLAN = '<plan title="P">\n<step title="One"/>\n</plan>';
const COMMAND = (cwd?: string) => `Approve:\n<command${cwd ? ` cwd="${cwd}"` : ''}>npm test</command>`;

/** A new harness whose first prompt is answered with `text`, streamed and done. */
async function answered(text: string) {
  h = createHarness();
  await h.start();
  await streamed(text);
  h.stream.done();
  await settle();
}

/** A prompt whose answer `text` has streamed, not yet done. */
async function streamed(text: string) {
  await h.send('ask');
  h.stream.content(text);
  h.frame();
  await settle();
}

describe('the current card', () => {
  it('shows only once the answer is complete, and may approve itself only for an answer streamed here', async () => {
    h = createHarness();
    await h.start();
    await streamed(PLAN);
    expect(h.state.currentCard).toBeNull();
    h.stream.done();
    await settle();
    expect(h.state.currentCard).toMatchObject({
      messageIndex: 1,
      autoApprove: true,
      spec: { variant: 'plan', planTitle: 'P' },
    });
    // The same spec object while the answer stays the same (its step ids are random).
    const spec = h.state.currentCard?.spec;
    h.loop.setInputText('typing');
    expect(h.state.currentCard?.spec).toBe(spec);
  });

  it('never approves by itself a card of a conversation loaded from disk', async () => {
    h = createHarness();
    h.stored.set('s1', [
      { role: 'user', content: 'plan', createdAt: 1 },
      { role: 'assistant', content: PLAN, createdAt: 2 },
    ]);
    await h.start();
    expect(h.state.currentCard).toMatchObject({ messageIndex: 1, autoApprove: false });
  });

  it('is taken from the last answer a user sees, skipping hidden results', async () => {
    h = createHarness();
    h.stored.set('s1', [
      { role: 'assistant', content: COMMAND(), createdAt: 1 },
      { role: 'user', content: '[MCP Tool Result: x]\n{}', internal: true, createdAt: 2 },
    ]);
    await h.start();
    expect(h.state.currentCard).toMatchObject({ messageIndex: 0, spec: { variant: 'command', cwd: '/home/u/app' } });
    await h.setProps({ projectPath: null });
    expect(h.state.currentCard?.spec).toMatchObject({ cwd: '~/workspace' });
  });
});

describe('answering a card', () => {
  it('sends the answers of a questions card in the order they were given', async () => {
    await answered(QUESTIONS);
    h.loop.approveCard({ answers: { q2: 'Yes', q1: 'Rust', q9: 'x' } });
    await settle();
    expect(h.state.messages.at(-2)?.content).toBe('Answers:\n- Add tests?: Yes\n- Which language?: Rust\n- q9: x');
    expect(h.state.isStreaming).toBe(true);
    expect(h.state.currentCard).toBeNull();
  });

  it('approves a plan, and turns a rejected plan into the start of a change request', async () => {
    await answered(PLAN);
    h.loop.rejectCard();
    expect(h.state.currentCard).toBeNull();
    expect(h.state.inputText).toBe('I would like to modify the plan: ');
    expect(h.streams).toHaveLength(1);

    await streamed(PLAN);
    h.stream.done();
    await settle();
    h.loop.approveCard();
    await settle();
    expect(h.state.messages.at(-2)?.content).toBe('Plan approved. Please proceed with execution.');
  });

  it.each<[string, string | undefined, Record<string, string>]>([
    ['the directory the tag names', '/tmp/x', { command: 'npm test', cwd: '/tmp/x' }],
    ['the project by default', undefined, { command: 'npm test' }],
  ])('runs an approved command in %s and sends its result', async (_name, cwd, args) => {
    await answered(COMMAND(cwd));
    h.loop.approveCard();
    await settle();
    expect(h.tool).toMatchObject({ tool: 'execute_command', args, projectPath: '/home/u/app' });
    expect(h.state).toMatchObject({ commandRunning: true, canSend: false, currentCard: null });
    await h.send('meanwhile');
    expect(h.streams).toHaveLength(1);
    h.tool.resolve({ exitCode: 0, stdout: 'ok' });
    await settle();
    expect(h.state.commandRunning).toBe(false);
    expect(h.state.messages.at(-2)?.content).toBe(
      '[Command Result]:\n```\n{\n  "exitCode": 0,\n  "stdout": "ok"\n}\n```',
    );
  });

  it.each<[string, unknown, string]>([
    ['an error object', new Error('spawn failed'), 'spawn failed'],
    ['a plain text', 'os text', 'Failed to execute command'],
  ])('shows a command that fails with %s in the banner and sends nothing', async (_name, err, banner) => {
    await answered(COMMAND());
    h.loop.approveCard();
    await settle();
    h.tool.reject(err);
    await settle();
    expect(h.state).toMatchObject({ errorText: banner, commandRunning: false, currentCard: null });
    expect(h.streams).toHaveLength(1);
  });

  it('drops the result of a command whose conversation was left', async () => {
    await answered(COMMAND());
    h.loop.approveCard();
    await h.setProps({ sessionId: 's2' });
    h.tool.resolve('done');
    await settle();
    expect(h.streams).toHaveLength(1);
    expect(h.state.commandRunning).toBe(false);
  });
});

describe('revert, retry and continue', () => {
  it('cuts the conversation before a user message, puts it back in the composer and stores the cut list', async () => {
    h = createHarness();
    const stored: ChatMessage[] = [
      { role: 'user', content: 'first', createdAt: 1 },
      { role: 'assistant', content: 'a', createdAt: 2 },
      { role: 'user', content: 'second <mcp_call tool="x">{}</mcp_call>', createdAt: 3 },
      { role: 'assistant', content: 'b', createdAt: 4 },
    ];
    h.stored.set('s1', stored);
    await h.start();
    h.loop.revertToMessage(h.state.messages[2]);
    await settle();
    expect(h.state.inputText).toBe('second');
    expect(h.state.messages).toEqual(stored.slice(0, 2));
    expect(h.stored.get('s1')).toEqual(stored.slice(0, 2));
    h.loop.revertToMessage(h.state.messages[0]);
    await settle();
    expect(h.stored.get('s1')).toEqual([]);
    expect(h.onHistorySaved).toHaveBeenCalledTimes(2);
  });

  it('stops a streaming answer before it reverts', async () => {
    h = createHarness();
    await h.start();
    await h.send('prompt');
    h.stream.content('half');
    h.loop.revertToMessage(h.state.messages[0]);
    await settle();
    expect(h.stream.aborted()).toBe(true);
    expect(h.state).toMatchObject({ isStreaming: false, inputText: 'prompt', messages: [] });
    expect(h.stored.get('s1')).toEqual([]);
  });

  it('retries the last prompt the user wrote, and continues after an error', async () => {
    h = createHarness();
    await h.start();
    await h.send('do it');
    h.stream.error('overloaded');
    await settle();
    expect(h.state.errorText).toBe('overloaded');
    h.loop.retryLastTurn();
    await settle();
    expect(h.state.errorText).toBeNull();
    expect(h.state.messages.at(-2)?.content).toBe('do it');
    h.stream.error('again');
    await settle();
    h.loop.continueAfterError();
    await settle();
    expect(h.state.messages.at(-2)?.content).toBe('Continue with the next steps and proceed with execution.');
  });
});
