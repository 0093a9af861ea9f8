import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useSyncExternalStore } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeIntersectionObserver } from '@/test-support/fake-intersection-observer';
import type { AgentLoopView } from './use-agent-loop';
import type { ChatMessage } from '@/lib/types';

// The agent loop is faked: the view is rendered from a state the test sets,
// and its operations are spies.
const fake = vi.hoisted(() => {
  const listeners = new Set<() => void>();
  const box: { view: Record<string, unknown> } = { view: {} };
  return {
    box,
    subscribe: (l: () => void) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    set(patch: Record<string, unknown>) {
      box.view = { ...box.view, ...patch };
      for (const l of listeners) l();
    },
  };
});
// The module's constants stay real: the checkpoint banner names the loop's own limit.
vi.mock('./use-agent-loop', async (importOriginal) => ({
  ...(await importOriginal<typeof import('./use-agent-loop')>()),
  useAgentLoop: () => useSyncExternalStore(fake.subscribe, () => fake.box.view),
}));

import { APP_WORKING_DIRECTORY, ChatPanel, type ChatPanelProps } from './ChatPanel';

const user = (content: string, createdAt = 1): ChatMessage => ({ role: 'user', content, createdAt });
const tevo = (content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  role: 'assistant',
  content,
  createdAt: 1,
  ...extra,
});
const hidden = (content: string): ChatMessage => ({ role: 'user', content, internal: true, createdAt: 1 });

function baseView(): AgentLoopView {
  const v = {
    messages: [],
    inputText: '',
    isStreaming: false,
    errorText: null,
    checkpointReached: false,
    availableModels: [],
    selectedModelId: '',
    thinkingLevel: 'middle',
    enabledSkills: [],
    dismissedCardIndexes: new Set<number>(),
    historyLoaded: true,
    commandRunning: false,
    currentCard: null,
    canSend: true,
    setInputText: vi.fn((text: string) => fake.set({ inputText: text })),
    sendMessage: vi.fn(),
    resendMessage: vi.fn(() => true),
    stopGenerating: vi.fn(),
    continueAfterCheckpoint: vi.fn(),
    retryLastTurn: vi.fn(),
    continueAfterError: vi.fn(),
    setSelectedModelId: vi.fn(),
    setThinkingLevel: vi.fn(),
    revertToMessage: vi.fn(),
    resetChat: vi.fn(),
    approveCard: vi.fn(),
    rejectCard: vi.fn(),
    dismissCard: vi.fn(),
  };
  return v as unknown as AgentLoopView;
}
const view = () => fake.box.view as unknown as AgentLoopView;

function renderPanel(patch: Partial<AgentLoopView> = {}, props: Partial<ChatPanelProps> = {}) {
  fake.box.view = { ...baseView(), ...patch };
  return render(
    <ChatPanel
      token="t"
      sessionId="s1"
      projectName="app"
      projectPath="/work/app"
      resetKey={0}
      onFileWritten={vi.fn()}
      onHistorySaved={vi.fn()}
      onOpenSettings={vi.fn()}
      {...props}
    />,
  );
}
const textarea = () => screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(textarea(), { target: { value: text } });
const key = (k: string, extra: Record<string, unknown> = {}) => fireEvent.keyDown(textarea(), { key: k, ...extra });
const menuEntries = () => screen.queryAllByRole('option').map((o) => o.textContent);

beforeEach(() => {
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => setTimeout(() => cb(0), 0));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => clearTimeout(id));
});
afterEach(() => vi.useRealTimers());

describe('composer', () => {
  it('the empty panel: project chip, the invitation and a three-row composer', () => {
    renderPanel();
    expect(screen.getByText('📁 app')).toBeTruthy();
    expect(screen.getByText(/Ask Tevo anything about this project/)).toBeTruthy();
    expect(textarea().rows).toBe(3);
    expect(textarea().placeholder).toBe('Ask Tevo anything…');
  });

  it('without a session the composer is disabled and says why', () => {
    renderPanel({}, { sessionId: null });
    expect(textarea().disabled).toBe(true);
    expect(textarea().placeholder).toBe('Open a folder to start chatting');
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('Enter sends, Shift+Enter does not; a blank text or a loading history keeps Send disabled', () => {
    renderPanel({ inputText: 'hello' });
    key('Enter', { shiftKey: true });
    expect(view().sendMessage).not.toHaveBeenCalled();
    key('Enter');
    expect(view().sendMessage).toHaveBeenCalledTimes(1);
    act(() => fake.set({ canSend: false }));
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
    act(() => fake.set({ canSend: true, inputText: '   ' }));
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('while streaming: the stop button, and Escape in the composer stops', () => {
    renderPanel({ isStreaming: true, messages: [user('q'), tevo('')] });
    expect(screen.getByRole('button', { name: 'Stop generating' }).title).toBe('Stop generating (Esc)');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(view().stopGenerating).not.toHaveBeenCalled();
    key('Escape');
    expect(view().stopGenerating).toHaveBeenCalledTimes(1);
  });
});

describe('the composer keeps the keyboard focus', () => {
  const PLAN_CARD = {
    messageIndex: 1,
    autoApprove: false,
    spec: { variant: 'plan', plan: [{ id: 'p', title: 'One' }], planTitle: 'T', planSummary: 'S', cleanedText: '' },
  };

  it('through the first message: the same text area, focused after Send is clicked', () => {
    renderPanel({ inputText: 'hello' });
    const box = textarea();
    fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    // The send turns the empty panel into the conversation view.
    act(() => fake.set({ messages: [user('hello'), tevo('')], inputText: '', isStreaming: true }));
    expect(view().sendMessage).toHaveBeenCalledTimes(1);
    expect(textarea()).toBe(box);
    expect(document.activeElement).toBe(box);
  });

  it('after New Conversation: once the new session enables it', () => {
    const { rerender } = renderPanel({ messages: [user('q'), tevo('a')] });
    screen.getByRole('button', { name: 'Send' }).focus();
    const props = {
      token: 't',
      projectName: 'app',
      projectPath: '/work/app',
      onFileWritten: vi.fn(),
      onHistorySaved: vi.fn(),
      onOpenSettings: vi.fn(),
    };
    // The workbench detaches the panel until the new session exists.
    rerender(<ChatPanel {...props} sessionId={null} resetKey={1} />);
    act(() => fake.set({ messages: [] }));
    expect(document.activeElement).not.toBe(textarea());
    rerender(<ChatPanel {...props} sessionId="s2" resetKey={1} />);
    expect(document.activeElement).toBe(textarea());
  });

  it.each([
    ['approved', 'Approve', 'approveCard'],
    ['rejected', 'View Plan', 'rejectCard'],
  ] as const)('after a card is %s', (_what, button, action) => {
    renderPanel({ messages: [user('plan'), tevo('x')], currentCard: PLAN_CARD } as never);
    const primary = screen.getByRole('button', { name: button });
    primary.focus();
    fireEvent.click(primary);
    act(() => fake.set({ currentCard: null }));
    expect(view()[action]).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(textarea());
  });

  it('is not taken from elsewhere by a mere change of the conversation', () => {
    renderPanel({ messages: [user('q'), tevo('a')] });
    const other = document.createElement('input');
    document.body.appendChild(other);
    other.focus();
    act(() => fake.set({ messages: [user('q'), tevo('a'), user('r'), tevo('b')] }));
    expect(document.activeElement).toBe(other);
    other.remove();
  });
});

describe('slash menu', () => {
  const skills = [
    { id: 'react', name: 'React rules' },
    { id: 'review', name: 'Code review' },
  ];

  it('"/" lists /plan, the skills and /reset; "/re" keeps what contains it; a space closes the menu', () => {
    renderPanel({ enabledSkills: skills as never });
    type('/');
    expect(screen.getByText('Available Skills & Commands')).toBeTruthy();
    expect(menuEntries()).toEqual([
      '/planPlan & To-dos',
      '/reactReact rules',
      '/reviewCode review',
      '/resetReset chat',
    ]);
    type('/re');
    expect(menuEntries()).toEqual(['/reactReact rules', '/reviewCode review', '/resetReset chat']);
    type('/re x');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('arrow keys wrap around; Enter runs the highlighted entry', () => {
    renderPanel();
    type('/');
    key('ArrowUp');
    expect(screen.getAllByRole('option')[1].getAttribute('aria-selected')).toBe('true');
    key('ArrowDown');
    expect(screen.getAllByRole('option')[0].getAttribute('aria-selected')).toBe('true');
    key('Enter');
    expect(view().setInputText).toHaveBeenLastCalledWith('/plan ');
    expect(view().sendMessage).not.toHaveBeenCalled();
  });

  it('after Escape closed the menu on "/res", Enter still runs /reset', () => {
    renderPanel();
    type('/res');
    key('Escape');
    expect(screen.queryByRole('listbox')).toBeNull();
    key('Enter');
    expect(view().resetChat).toHaveBeenCalledTimes(1);
    expect(view().sendMessage).not.toHaveBeenCalled();
  });

  it('"/plan " with Enter runs /plan again; with words after it, Enter sends', () => {
    renderPanel();
    type('/plan ');
    key('Enter');
    expect(view().setInputText).toHaveBeenLastCalledWith('/plan ');
    expect(view().sendMessage).not.toHaveBeenCalled();
    type('/plan add tests');
    key('Enter');
    expect(view().sendMessage).toHaveBeenCalledTimes(1);
  });
});

describe('messages', () => {
  it('two answers around a hidden result show one "Tevo" header; user text is plain', () => {
    renderPanel({
      messages: [
        user('**not bold**'),
        tevo('first', { toolCall: { tool: 'ls', args: {}, status: 'done' } }),
        hidden('[MCP Tool Result: ls]\n{}'),
        tevo('second'),
      ],
    });
    expect(screen.getAllByText('Tevo').length).toBe(1);
    expect(screen.getAllByText('You').length).toBe(1);
    expect(screen.getByTestId('user-text').textContent).toBe('**not bold**');
    expect(screen.getAllByTestId('chat-message').length).toBe(3);
  });

  it('Revert is offered only on user messages among the last 41 visible ones; hidden ones do not count', () => {
    const messages: ChatMessage[] = [];
    for (let i = 0; i < 30; i++) messages.push(user(`u${i}`), hidden('r'), tevo(`a${i}`));
    renderPanel({ messages });
    const rows = screen.getAllByTestId('chat-message');
    expect(rows.length).toBe(60);
    const offered = rows.map((r, i) => (within(r).queryByText('Revert') ? i : -1)).filter((i) => i >= 0);
    // User rows sit at even positions; the last 41 visible rows are 19..59.
    expect(offered[0]).toBe(20);
    expect(offered.length).toBe(20);
    fireEvent.click(within(rows[58]).getByText('Revert'));
    expect(view().revertToMessage).toHaveBeenCalledWith(messages[87]);
  });

  it('an answer that is only a tool call shows its header and row, no body and no Copy', () => {
    renderPanel({
      messages: [
        user('ls'),
        tevo('<mcp_call tool="ls">{}</mcp_call>', { toolCall: { tool: 'ls', args: {}, status: 'running' } }),
      ],
    });
    const rows = screen.getAllByTestId('chat-message');
    expect(within(rows[1]).getByTestId('tool-call-row')).toBeTruthy();
    expect(within(rows[1]).queryByText('Copy')).toBeNull();
    expect(within(rows[1]).queryByTestId('typing')).toBeNull();
  });

  it('a card block and a tool tag are hidden from the answer; Copy keeps the block', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    vi.useFakeTimers();
    const content = 'Here is the plan.\n<plan title="T"><step title="One"/></plan>\n<mcp_call tool="x">{}</mcp_call>';
    renderPanel({ messages: [user('plan'), tevo(content)] });
    const answer = screen.getAllByTestId('chat-message')[1];
    expect(answer.textContent).toContain('Here is the plan.');
    expect(answer.textContent).not.toContain('<plan');
    expect(answer.textContent).not.toContain('mcp_call');
    fireEvent.click(within(answer).getByText('Copy'));
    expect(writeText).toHaveBeenCalledWith('Here is the plan.\n<plan title="T"><step title="One"/></plan>');
    expect(within(answer).getByText('Copied')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1500));
    expect(within(answer).queryByText('Copied')).toBeNull();
  });

  it('the typing mark shows on an empty streaming answer', () => {
    renderPanel({ isStreaming: true, messages: [user('q'), tevo('')] });
    expect(screen.getByTestId('typing').textContent).toBe('…');
  });
});

describe('a long conversation', () => {
  // The list's watcher: the test says which blocks come near the view.
  const lastObserver = installFakeIntersectionObserver();

  // Each answer is taller than the view: a conversation opens with its last question and answer rendered.
  const answer = (i: number) => tevo(`Answer ${i}\n\n${'word '.repeat(1500)}\n\n\`\`\`ts\nconst x = ${i};\n\`\`\``);
  const conversationOf = (pairs: number, tag: string) =>
    Array.from({ length: pairs }, (_, i) => [user(`${tag} question ${i}`), answer(i)]).flat();
  const codeBlocks = () => screen.queryAllByTestId('code-block').length;
  const shownCode = (text: string) => screen.queryAllByTestId('code-block').some((b) => b.textContent?.includes(text));
  const highlighted = (text: string) =>
    screen
      .queryAllByTestId('code-block')
      .some((b) => b.textContent?.includes(text) && b.querySelector('[class^="hljs-"]') !== null);
  const watching = () => lastObserver()?.watching ?? new Set<Element>();
  const gaps = () => screen.queryAllByTestId('message-gap').map((g) => [g.dataset.index, g.dataset.to].map(Number));

  it('opens with only the messages that fill the view rendered, the ones before them one block; the block renders its end as it comes near, and what rendered stays', () => {
    const { container } = renderPanel({ messages: conversationOf(100, 'A') });
    // Two rows and one block, not a block for each of the 198 others.
    expect(screen.getAllByTestId('chat-message')).toHaveLength(2);
    expect(gaps()).toEqual([[0, 198]]);
    expect(container.querySelectorAll('[data-testid="message-list"] *').length).toBeLessThan(150);
    expect(screen.getByText('A question 99')).toBeTruthy();
    // The code of the end opened is highlighted in the same render, not a frame later.
    expect(highlighted('const x = 99;')).toBe(true);
    const gap = screen.getByTestId('message-gap');
    expect(watching().has(gap)).toBe(true);
    const last = screen.getAllByTestId('chat-message')[1];
    lastObserver()?.comesNear(gap);
    expect(codeBlocks()).toBe(2);
    // The rows rendered before stay the same elements (not made again).
    expect(screen.getAllByTestId('chat-message')[2]).toBe(last);
    expect(shownCode('const x = 98;')).toBe(true);
    expect(gaps()).toEqual([[0, 197]]);
    // New messages render at once and do not turn a rendered one back into a block.
    act(() => fake.set({ messages: [...view().messages, user('more'), answer(100)] }));
    expect(codeBlocks()).toBe(3);
    expect(shownCode('const x = 98;')).toBe(true);
    expect(gaps()).toEqual([[0, 197]]);
  });

  it('rendered rows stay the same elements when the block above them goes', () => {
    renderPanel({ messages: conversationOf(2, 'A') });
    expect(gaps()).toEqual([[0, 2]]);
    const last = screen.getAllByTestId('chat-message')[1];
    // The list's watcher (the code blocks rendered get one of their own).
    const io = lastObserver();
    io?.comesNear(screen.getByTestId('message-gap'));
    io?.comesNear(screen.getByTestId('message-gap'));
    expect(gaps()).toEqual([]);
    expect(screen.getAllByTestId('chat-message')).toHaveLength(4);
    expect(screen.getAllByTestId('chat-message')[3]).toBe(last);
  });

  it('a block the view lands in the middle of renders the messages in view, and stays a block above and below them', () => {
    renderPanel({ messages: conversationOf(100, 'A') });
    const gap = screen.getByTestId('message-gap');
    // Messages of about 80 and 1,900 px in turn; the view (and its margin, 1,600 px) 10,000 px below the block's top.
    lastObserver()?.comesNear(gap, { top: -10000, nearTop: -400, nearBottom: 1200 });
    const shown = gaps();
    expect(shown).toHaveLength(2);
    expect(shown[0][0]).toBe(0);
    expect(shown[1][1]).toBe(198);
    const rendered = shown[1][0] - shown[0][1];
    expect(rendered).toBeGreaterThanOrEqual(1);
    expect(rendered).toBeLessThanOrEqual(3);
    expect(screen.getAllByTestId('chat-message')).toHaveLength(2 + rendered);
  });

  const paragraphs = Array.from({ length: 60 }, (_, i) => `Paragraph ${i}: ${'word '.repeat(40)}`);
  const long = tevo(
    `\`\`\`ts\nconst first = 1;\n\`\`\`\n\n${paragraphs.join('\n\n')}\n\n\`\`\`ts\nconst last = 2;\n\`\`\``,
  );
  const shownParagraphs = () => paragraphs.filter((_, i) => screen.queryByText(new RegExp(`^Paragraph ${i}:`))).length;

  it('an answer far taller than the view opens with only its end rendered; the rest renders in parts as it comes near', () => {
    renderPanel({ messages: [...conversationOf(3, 'A'), user('the long one'), long] });
    const rows = screen.getAllByTestId('chat-message');
    // The question above it waits too: it is above the rest.
    expect(rows).toHaveLength(1);
    expect(gaps()).toEqual([[0, 7]]);
    expect(shownCode('const last = 2;')).toBe(true);
    expect(shownCode('const first = 1;')).toBe(false);
    expect(screen.getByText(/Paragraph 59:/)).toBeTruthy();
    expect(screen.queryByText(/Paragraph 0:/)).toBeNull();
    const opened = shownParagraphs();
    const end = screen.getByText(/Paragraph 59:/);
    // Each time the rest comes near, about a window's height more of it renders (watched anew
    // each time); what rendered stays the same elements.
    const counts = [opened];
    for (let step = 0; step < 10 && screen.queryByTestId('message-rest'); step++) {
      const rest = screen.getByTestId('message-rest');
      expect(watching().has(rest)).toBe(true);
      lastObserver()?.comesNear(rest);
      counts.push(shownParagraphs());
      expect(screen.getByText(/Paragraph 59:/)).toBe(end);
    }
    expect(counts.length).toBeGreaterThanOrEqual(3);
    for (let i = 1; i < counts.length - 1; i++) {
      expect(counts[i] - counts[i - 1]).toBeGreaterThan(0);
      expect(counts[i] - counts[i - 1]).toBeLessThanOrEqual(opened + 1);
    }
    expect(counts[counts.length - 1]).toBe(60);
    expect(screen.queryByTestId('message-rest')).toBeNull();
    expect(shownCode('const first = 1;')).toBe(true);
    // The rest renders lazily: its code is highlighted once it comes near, the end's at once.
    expect(highlighted('const first = 1;')).toBe(false);
    expect(highlighted('const last = 2;')).toBe(true);
    expect(rows[0].dataset.waiting).toBeUndefined();
  });

  it('another conversation opens with only its own last messages rendered', () => {
    renderPanel({ messages: conversationOf(100, 'A') });
    lastObserver()?.comesNear(screen.getByTestId('message-gap'));
    act(() => fake.set({ messages: conversationOf(150, 'B') }));
    expect(screen.getAllByTestId('chat-message')).toHaveLength(2);
    expect(gaps()).toEqual([[0, 298]]);
    expect(codeBlocks()).toBe(1);
    expect(shownCode('const x = 149;')).toBe(true);
  });
});

describe('banners and cards', () => {
  it('the error banner retries and continues; both wait while a card’s command runs', () => {
    renderPanel({ messages: [user('q'), tevo('x')], errorText: 'Offline' });
    fireEvent.click(screen.getByTitle('Retry previous turn'));
    expect(view().retryLastTurn).toHaveBeenCalled();
    fireEvent.click(screen.getByTitle('Continue execution'));
    expect(view().continueAfterError).toHaveBeenCalled();
    act(() => fake.set({ commandRunning: true }));
    expect((screen.getByTitle('Retry previous turn') as HTMLButtonElement).disabled).toBe(true);
  });

  it('the empty panel’s short banner only retries', () => {
    renderPanel({ errorText: 'Network down' });
    expect(screen.getByTestId('error-banner').textContent).toContain('Network down');
    expect(screen.queryByTitle('Continue execution')).toBeNull();
    fireEvent.click(screen.getByText('Retry'));
    expect(view().retryLastTurn).toHaveBeenCalled();
  });

  it('the checkpoint banner continues', () => {
    renderPanel({ messages: [user('q'), tevo('x')], checkpointReached: true });
    expect(screen.getByTestId('checkpoint-banner').textContent).toContain(
      'Execution checkpoint reached (12 tool steps completed). Continue with the next steps?',
    );
    fireEvent.click(within(screen.getByTestId('checkpoint-banner')).getByText('Continue'));
    expect(view().continueAfterCheckpoint).toHaveBeenCalled();
  });

  it.each([
    ['empty', []],
    ['conversation', [user('q'), tevo('a')]],
  ])('what the backend refused shows above the composer of the %s view, until dismissed', (_view, messages) => {
    const onDismissContextNotice = vi.fn();
    renderPanel({ messages }, { contextNotice: 'Skills and tools not applied', onDismissContextNotice });
    const notice = screen.getByTestId('notice-banner');
    expect(notice.textContent).toBe('Skills and tools not applied');
    fireEvent.click(within(notice).getByRole('button', { name: 'Dismiss' }));
    expect(onDismissContextNotice).toHaveBeenCalledTimes(1);
  });

  it('a questions card hands its answers over in the order given', () => {
    const questions = [
      { id: '2', prompt: 'B?', options: ['b'] },
      { id: '1', prompt: 'A?', options: ['a'] },
    ];
    renderPanel({
      messages: [user('ask'), tevo('x')],
      currentCard: { messageIndex: 1, autoApprove: true, spec: { variant: 'questions', questions, cleanedText: '' } },
    } as never);
    vi.useFakeTimers();
    fireEvent.click(screen.getByText('b'));
    act(() => vi.advanceTimersByTime(320));
    fireEvent.click(screen.getByText('a'));
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    const [[result]] = (view().approveCard as ReturnType<typeof vi.fn>).mock.calls;
    expect([...result.answers.keys()]).toEqual(['2', '1']);
  });

  it('a plan restored from history waits for a click; a command card without a folder names the app’s directory', () => {
    renderPanel(
      {
        messages: [user('plan'), tevo('x')],
        currentCard: {
          messageIndex: 1,
          autoApprove: false,
          spec: {
            variant: 'plan',
            plan: [{ id: 'p', title: 'One' }],
            planTitle: 'T',
            planSummary: 'S',
            cleanedText: '',
          },
        },
      } as never,
      { projectPath: null },
    );
    expect(screen.queryByTestId('plan-countdown')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'View Plan' }));
    expect(view().rejectCard).toHaveBeenCalled();

    act(() =>
      fake.set({
        currentCard: {
          messageIndex: 1,
          autoApprove: true,
          spec: { variant: 'command', command: 'ls', cwd: '~/workspace', cleanedText: '' },
        },
      }),
    );
    expect(screen.queryByText(APP_WORKING_DIRECTORY)).not.toBeNull();
  });
});
