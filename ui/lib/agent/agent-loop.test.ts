import { afterEach, describe, expect, it } from 'vitest';
import { ERROR_MARKER, MAX_TOOL_STEPS } from './agent-loop';
import { createHarness, type Harness, settle, toolTag } from '@/test-support/loop-harness';

let h: Harness;
afterEach(() => h?.loop.unmount());

/** The newest turn answers with a tool call; the tool is then pending. */
async function answerWithTool(tool = 'list_directory', args: unknown = { path: '.' }) {
  h.stream.content(`Step.\n\n${toolTag(tool, args)}`);
  h.stream.done();
  await settle();
}

describe('a chain of turns', () => {
  it('streams an answer into its own message, in frames, and ends without a tool', async () => {
    h = createHarness();
    await h.start();
    await h.send('  hello  ');
    expect(h.state.isStreaming).toBe(true);
    expect(h.state.inputText).toBe('');
    expect(h.state.messages.map((m) => [m.role, m.content])).toEqual([
      ['user', 'hello'],
      ['assistant', ''],
    ]);
    h.stream.content('Hel', 'lo ', 'there');
    expect(h.state.messages[1].content).toBe('');
    h.frame();
    expect(h.state.messages[1]).toEqual({ role: 'assistant', content: 'Hello there', createdAt: expect.any(Number) });
    h.stream.done();
    await settle();
    expect(h.state.isStreaming).toBe(false);
    expect(h.deps.executeTool).not.toHaveBeenCalled();
    expect(h.stored.get('s1')?.map((m) => m.content)).toEqual(['hello', 'Hello there']);
  });

  it('sends the whole list, hidden and error-marked messages included, with the model and level', async () => {
    h = createHarness();
    h.stored.set('s1', [
      { role: 'user', content: 'a', createdAt: 1 },
      { role: 'assistant', content: `x\n\n${ERROR_MARKER}boom`, error: 'boom', createdAt: 2 },
      { role: 'user', content: '[MCP Tool Result: t]\n{}', internal: true, createdAt: 3 },
    ]);
    await h.start();
    h.loop.setThinkingLevel('high');
    await h.send('b');
    expect(h.stream.options).toMatchObject({
      token: 'tok',
      sessionId: 's1',
      model: 'm1',
      thinkingLevel: 'high',
      messages: [
        { role: 'user', content: 'a' },
        { role: 'assistant', content: `x\n\n${ERROR_MARKER}boom` },
        { role: 'user', content: '[MCP Tool Result: t]\n{}' },
        { role: 'user', content: 'b' },
      ],
    });
    expect(Object.keys(h.stream.options.messages[1])).toEqual(['role', 'content']);
  });

  it('leaves the model out when none is chosen', async () => {
    h = createHarness({ models: [] });
    await h.start();
    await h.send('b');
    expect(h.stream.options.model).toBeUndefined();
  });

  it('runs a tool, records it, sends its result hidden and streams again', async () => {
    h = createHarness();
    await h.start();
    await h.send('ls');
    await answerWithTool('list_directory', { path: '.' });
    expect(h.tool).toMatchObject({ tool: 'list_directory', args: { path: '.' }, projectPath: '/home/u/app' });
    expect(h.state.messages[1].toolCall).toEqual({ tool: 'list_directory', args: { path: '.' }, status: 'running' });
    expect(Object.keys(h.state.messages[1])).toEqual(['role', 'content', 'toolCall', 'createdAt']);
    // The running row is stored at once.
    expect(h.stored.get('s1')?.[1].toolCall?.status).toBe('running');

    h.tool.resolve({ entries: [] });
    await settle();
    const [, call, hidden, next] = h.state.messages;
    expect(call.toolCall).toEqual({ tool: 'list_directory', args: { path: '.' }, status: 'done' });
    expect(hidden).toEqual({
      role: 'user',
      content: '[MCP Tool Result: list_directory]\n{"entries":[]}',
      internal: true,
      createdAt: expect.any(Number),
    });
    expect(next).toEqual({ role: 'assistant', content: '', createdAt: expect.any(Number) });
    expect(h.streams).toHaveLength(2);
    expect(h.stream.options.messages.at(-1)?.content).toMatch(/^\[MCP Tool Result: list_directory]/);
    expect(h.stored.get('s1')?.[2]).toEqual(hidden);
  });

  it('stops at the checkpoint after 12 tool calls, and Continue runs 12 more', async () => {
    h = createHarness();
    await h.start();
    await h.send('loop');
    for (let i = 0; i < MAX_TOOL_STEPS; i++) {
      await answerWithTool();
      h.tool.resolve({ entries: [] });
      await settle();
    }
    expect(h.deps.executeTool).toHaveBeenCalledTimes(12);
    expect(h.streams).toHaveLength(12);
    expect(h.state.checkpointReached).toBe(true);
    expect(h.state.isStreaming).toBe(false);
    expect(h.state.messages.at(-1)?.internal).toBe(true);
    expect(h.stored.get('s1')?.at(-1)?.internal).toBe(true);

    h.loop.continueAfterCheckpoint();
    await settle();
    expect(h.state.checkpointReached).toBe(false);
    expect(h.state.messages.at(-2)?.content).toBe('Continue with the next steps.');
    for (let i = 0; i < MAX_TOOL_STEPS; i++) {
      await answerWithTool();
      h.tool.resolve({ entries: [] });
      await settle();
    }
    expect(h.deps.executeTool).toHaveBeenCalledTimes(24);
    expect(h.state.checkpointReached).toBe(true);
  });

  it.each<[string, unknown, string]>([
    ['an error object', new Error('x'), 'x'],
    // A native command rejects with its plain text: the model needs it to correct the call.
    [
      'a native refusal (plain text)',
      'Failed to execute command: No such file or directory (os error 2)',
      'Failed to execute command: No such file or directory (os error 2)',
    ],
    ['an empty text', '', 'Tool call failed'],
    ['nothing', undefined, 'Tool call failed'],
  ])('reports a tool rejection with %s as a failed row and result', async (_name, err, text) => {
    h = createHarness();
    await h.start();
    await h.send('read');
    await answerWithTool('read_file', { path: 'a' });
    h.tool.reject(err);
    await settle();
    expect(h.state.messages[1].toolCall).toEqual({
      tool: 'read_file',
      args: { path: 'a' },
      status: 'failed',
      error: text,
    });
    expect(h.state.messages[2].content).toBe(
      `[MCP Tool Result: read_file]\n${JSON.stringify({ error: text, success: false })}`,
    );
    expect(h.streams).toHaveLength(2);
  });

  it('takes arguments that are no object as they are, and goes on', async () => {
    h = createHarness();
    await h.start();
    await h.send('write');
    h.stream.content('<mcp_call tool="write_file">null</mcp_call>');
    h.stream.done();
    await settle();
    expect(h.tool.args).toBeNull();
    h.tool.resolve({ ok: true });
    await settle();
    expect(h.state.messages[1].toolCall).toEqual({ tool: 'write_file', args: null, status: 'done' });
    expect(h.onFileWritten).not.toHaveBeenCalled();
    expect(h.streams).toHaveLength(2);
  });

  it.each<[string, string, unknown, string | null]>([
    [
      'a relative path, resolved against the project',
      'write_file',
      { path: 'src/a.ts', content: '' },
      '/home/u/app/src/a.ts',
    ],
    ['an absolute path', 'mcp__fs__Edit_File', { path: '/tmp/b.ts' }, '/tmp/b.ts'],
    ['"file" when "path" is empty', 'write_file', { path: '', file: 'c.ts' }, '/home/u/app/c.ts'],
    ['no string path', 'write_file', { path: 5 }, null],
    ['a tool that writes under another name', 'create_file', { path: 'd.ts' }, null],
  ])('reports a written file: %s', async (_name, tool, args, expected) => {
    h = createHarness();
    await h.start();
    await h.send('write');
    await answerWithTool(tool, args);
    h.tool.resolve({ bytes: 1 });
    await settle();
    if (expected === null) expect(h.onFileWritten).not.toHaveBeenCalled();
    else expect(h.onFileWritten).toHaveBeenCalledWith(expected);
  });

  it('keeps the model and level a chain started with', async () => {
    h = createHarness();
    await h.start();
    await h.send('go');
    h.loop.setSelectedModelId('m2');
    h.loop.setThinkingLevel('max');
    await answerWithTool();
    h.tool.resolve({});
    await settle();
    expect(h.stream.options).toMatchObject({ model: 'm1', thinkingLevel: 'middle' });
  });
});

describe('the end of a turn', () => {
  it('marks an error after partial text, shows the banner and runs no tool', async () => {
    h = createHarness();
    await h.start();
    await h.send('x');
    h.stream.content(`ab ${toolTag('read_file')}`);
    h.stream.error('msg');
    await settle();
    expect(h.state.messages[1]).toEqual({
      role: 'assistant',
      content: `ab ${toolTag('read_file')}\n\n${ERROR_MARKER}msg`,
      createdAt: expect.any(Number),
      error: 'msg',
    });
    expect(h.state.errorText).toBe('msg');
    expect(h.state.isStreaming).toBe(false);
    expect(h.deps.executeTool).not.toHaveBeenCalled();
  });

  it('marks an error on an empty answer with the marker alone', async () => {
    h = createHarness();
    await h.start();
    await h.send('x');
    h.stream.error('refused');
    await settle();
    expect(h.state.messages[1].content).toBe(`${ERROR_MARKER}refused`);
  });

  it('keeps a stream that closes without "done" as it is, quietly', async () => {
    h = createHarness();
    await h.start();
    await h.send('x');
    h.stream.content('partial');
    h.stream.end();
    await settle();
    expect(h.state).toMatchObject({ isStreaming: false, errorText: null });
    expect(h.state.messages[1].content).toBe('partial');
    expect(h.stored.get('s1')?.[1].content).toBe('partial');
  });

  it.each<[string, (h: Harness) => void, string | null]>([
    [
      'fails with no answer at all',
      (x) => x.stream.fail(new TypeError('Could not connect to the server.')),
      'Could not connect to the server.',
    ],
    ['fails with no answer and no message', (x) => x.stream.fail('?'), 'Chat request failed'],
    [
      'breaks after some text',
      (x) => {
        x.stream.content('some');
        x.stream.fail(new TypeError('network'));
      },
      null,
    ],
    ['is stopped by the user', (x) => x.loop.stopGenerating(), null],
  ])('shows the banner when a request %s: %s', async (_name, act, banner) => {
    h = createHarness();
    await h.start();
    await h.send('x');
    act(h);
    await settle();
    expect(h.state.isStreaming).toBe(false);
    expect(h.state.errorText).toBe(banner);
  });

  it('ignores everything after "done": a second "done" runs no second tool, late text overwrites nothing', async () => {
    h = createHarness();
    await h.start();
    await h.send('x');
    await answerWithTool('read_file', { path: 'a' });
    h.streams[0].done();
    h.streams[0].content('late');
    h.frame();
    h.streams[0].error('late error');
    await settle();
    expect(h.deps.executeTool).toHaveBeenCalledTimes(1);
    expect(h.state.messages[1].toolCall?.status).toBe('running');
    expect(h.state.messages[1].content).not.toContain('late');
    expect(h.state.errorText).toBeNull();

    h.tool.resolve({ content: 'A' });
    await settle();
    h.streams[0].content('later');
    h.frame();
    expect(h.state.messages.map((m) => m.content)).not.toContain('later');
    expect(h.state.messages.at(-1)?.content).toBe('');
  });
});

describe('stopping', () => {
  it('ends the chain while the third turn streams; late events change nothing', async () => {
    h = createHarness();
    await h.start();
    await h.send('go');
    for (let i = 0; i < 2; i++) {
      await answerWithTool();
      h.tool.resolve({});
      await settle();
    }
    const third = h.stream;
    third.content('half an ans');
    h.loop.stopGenerating();
    await settle();
    expect(third.aborted()).toBe(true);
    expect(h.state.isStreaming).toBe(false);
    expect(h.state.messages.at(-1)?.content).toBe('half an ans');
    third.content('wer');
    third.done();
    h.frame();
    await settle();
    expect(h.state.messages.at(-1)?.content).toBe('half an ans');
    expect(h.streams).toHaveLength(3);
    expect(h.deps.executeTool).toHaveBeenCalledTimes(2);
    expect(h.stored.get('s1')?.at(-1)?.content).toBe('half an ans');
  });

  it('marks a running tool stopped and drops its later result', async () => {
    h = createHarness();
    await h.start();
    await h.send('go');
    await answerWithTool('execute_command', { command: 'sleep 9' });
    h.loop.stopGenerating();
    await settle();
    expect(h.state.messages[1].toolCall).toEqual({
      tool: 'execute_command',
      args: { command: 'sleep 9' },
      status: 'failed',
      error: 'Stopped by user',
    });
    h.tool.resolve({ exitCode: 0 });
    await settle();
    expect(h.state.messages).toHaveLength(2);
    expect(h.streams).toHaveLength(1);
    expect(h.stored.get('s1')?.[1].toolCall?.error).toBe('Stopped by user');
    expect(h.onHistorySaved).toHaveBeenCalled();
  });
});

describe('the title of a new conversation', () => {
  it('is asked once, when the first chain ends with an answer', async () => {
    h = createHarness();
    await h.start();
    await h.send('first prompt');
    await answerWithTool();
    h.tool.resolve({});
    await settle();
    expect(h.deps.generateChatTitle).not.toHaveBeenCalled();
    h.stream.content('Done.');
    h.stream.done();
    await settle();
    expect(h.deps.generateChatTitle).toHaveBeenCalledWith('tok', 'first prompt');
    expect(h.deps.setChatTitle).toHaveBeenCalledWith('s1', 'Title: first prompt');
    await h.send('second');
    h.stream.done();
    await settle();
    expect(h.deps.generateChatTitle).toHaveBeenCalledTimes(1);
  });

  it.each<[string, (h: Harness) => Promise<void>]>([
    ['an error', async (x) => x.stream.error('no')],
    ['a stop', async (x) => x.loop.stopGenerating()],
    ['an early close', async (x) => x.stream.end()],
  ])('is not asked when the first chain ends with %s', async (_name, end) => {
    h = createHarness();
    await h.start();
    await h.send('first');
    await end(h);
    await settle();
    expect(h.deps.generateChatTitle).not.toHaveBeenCalled();
  });

  it('is not asked for a conversation loaded with messages', async () => {
    h = createHarness();
    h.stored.set('s1', [{ role: 'user', content: 'old', createdAt: 1 }]);
    await h.start();
    await h.send('more');
    h.stream.done();
    await settle();
    expect(h.deps.generateChatTitle).not.toHaveBeenCalled();
  });
});
