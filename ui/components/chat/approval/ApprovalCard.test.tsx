import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApprovalCard, type ApprovalCardProps, type CardPlanStep, type CardQuestion } from './ApprovalCard';
import { RollingNumber, rollsDown } from './RollingNumber';
import { planStepLabel } from './plan-step-label';

const saved = vi.hoisted(() => [] as { name: string; text: string }[]);
vi.mock('../save-text-file', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../save-text-file')>()),
  saveTextFile: (name: string, text: string) => saved.push({ name, text }),
}));

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const Q3: CardQuestion[] = [
  { id: 'lang', prompt: 'Which language?', options: ['TypeScript', 'Rust'] },
  { id: 'tests', prompt: 'Add tests?', options: ['Yes', 'No'] },
  { id: 'name', prompt: 'Project name?', options: ['demo'] },
];
const steps = (n: number): CardPlanStep[] =>
  Array.from({ length: n }, (_, i) => ({ id: `p_${i}`, title: `Step ${i + 1}`, detail: `detail ${i + 1}` }));

const card = (props: ApprovalCardProps) => render(<ApprovalCard {...props} />);
const group = () => screen.getByRole('group');
const primary = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const option = (text: string) => screen.getByText(text).closest('[role="radio"]') as HTMLElement;
const field = (prompt: string) => screen.getByLabelText(`Custom answer for: ${prompt}`) as HTMLInputElement;
const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

describe('questions', () => {
  it('moves on 320 ms after an option; a second choice restarts the wait; an arrow cancels it', () => {
    card({ variant: 'questions', questions: Q3 });
    expect(group().getAttribute('aria-label')).toBe('Question 1 of 3');
    fireEvent.click(option('TypeScript'));
    advance(200);
    fireEvent.click(option('Rust'));
    advance(300);
    expect(group().getAttribute('aria-label')).toBe('Question 1 of 3');
    advance(20);
    expect(group().getAttribute('aria-label')).toBe('Question 2 of 3');

    fireEvent.click(option('Yes'));
    fireEvent.click(screen.getByRole('button', { name: 'Previous question' }));
    advance(1000);
    expect(group().getAttribute('aria-label')).toBe('Question 1 of 3');
    expect(option('Rust').getAttribute('aria-checked')).toBe('true');
  });

  it('the last question does not move on; the arrows are clamped', () => {
    card({ variant: 'questions', questions: Q3 });
    const next = screen.getByRole('button', { name: 'Next question' }) as HTMLButtonElement;
    fireEvent.click(next);
    fireEvent.click(next);
    expect(next.disabled).toBe(true);
    fireEvent.click(option('demo'));
    advance(1000);
    expect(group().getAttribute('aria-label')).toBe('Question 3 of 3');
  });

  it('only the current question can be reached', () => {
    card({ variant: 'questions', questions: Q3 });
    expect(option('TypeScript').tabIndex).toBe(0);
    expect(option('Yes').tabIndex).toBe(-1);
    expect(option('Yes').closest('[aria-hidden="true"]')).not.toBeNull();
    expect(field('Which language?').tabIndex).toBe(-1);
  });

  it('Enter in the last question’s field submits the typed text; clearing it disables Continue again', () => {
    const onApprove = vi.fn();
    card({ variant: 'questions', questions: [Q3[2]], onApprove });
    const input = field('Project name?');
    fireEvent.change(input, { target: { value: '  my-app ' } });
    expect(primary('Continue').disabled).toBe(false);
    fireEvent.change(input, { target: { value: '   ' } });
    expect(primary('Continue').disabled).toBe(true);
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onApprove).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: 'my-app' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onApprove).toHaveBeenCalledTimes(1);
    expect([...onApprove.mock.calls[0][0].answers]).toEqual([['name', 'my-app']]);
  });

  it('Enter in a field of an earlier question moves on at once', () => {
    card({ variant: 'questions', questions: Q3 });
    const input = field('Which language?');
    fireEvent.click(input);
    fireEvent.change(input, { target: { value: 'Go' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(group().getAttribute('aria-label')).toBe('Question 2 of 3');
  });

  it('answers come out in the order they were given, also for ids that look like numbers', () => {
    const onApprove = vi.fn();
    card({
      variant: 'questions',
      questions: [
        { id: '2', prompt: 'Second?', options: ['b'] },
        { id: '1', prompt: 'First?', options: ['a'] },
      ],
      onApprove,
    });
    fireEvent.click(option('b'));
    advance(320);
    fireEvent.click(option('a'));
    fireEvent.click(primary('Continue'));
    expect([...onApprove.mock.calls[0][0].answers.keys()]).toEqual(['2', '1']);
  });

  it('Enter in the card submits on the last, fully answered question, but not from the buttons', () => {
    const onApprove = vi.fn();
    const onReject = vi.fn();
    card({ variant: 'questions', questions: [Q3[1]], onApprove, onReject });
    const c = screen.getByTestId('approval-card');
    fireEvent.keyDown(c, { key: 'Enter' });
    expect(onApprove).not.toHaveBeenCalled();
    fireEvent.click(option('No'));
    fireEvent.keyDown(screen.getByRole('button', { name: 'Skip' }), { key: 'Enter' });
    expect(onApprove).not.toHaveBeenCalled();
    fireEvent.keyDown(option('No'), { key: 'Enter' });
    expect(onApprove).toHaveBeenCalledTimes(1);
  });

  it('an empty options list offers only the free answer, letter A', () => {
    card({ variant: 'questions', questions: [{ id: 'q', prompt: 'Why?', options: [] }] });
    const radios = screen.getAllByRole('radio');
    expect(radios.length).toBe(1);
    expect(radios[0].textContent).toBe('A');
  });

  it('a free answer that is not an option selects the free row', () => {
    card({ variant: 'questions', questions: [Q3[0]] });
    fireEvent.click(option('Rust'));
    fireEvent.change(field('Which language?'), { target: { value: 'Zig' } });
    expect(option('Rust').getAttribute('aria-checked')).toBe('false');
    expect(field('Which language?').closest('[role="radio"]')?.getAttribute('aria-checked')).toBe('true');
  });
});

describe('command', () => {
  it('shows the directory and the command; Run and Skip report at once', () => {
    const onApprove = vi.fn();
    const onReject = vi.fn();
    card({ variant: 'command', command: 'npm test\n  --watch', cwd: '/home/u/app', onApprove, onReject });
    expect(screen.getByText('Run this command?')).toBeTruthy();
    expect(screen.getByText('/home/u/app')).toBeTruthy();
    fireEvent.click(primary('Run'));
    expect(onApprove).toHaveBeenCalledWith();
    fireEvent.click(screen.getByRole('button', { name: 'Skip' }));
    expect(onReject).toHaveBeenCalled();
  });
});

describe('plan', () => {
  it('keeps the "/" of paths in the steps it shows and in its download', () => {
    saved.length = 0;
    const plan = [
      { id: 'p_1', title: 'Edit src/app.ts', detail: 'in lib/' },
      { id: 'p_2', title: 'Run tests/unit' },
    ];
    card({ variant: 'plan', plan, planTitle: 'T', planSummary: 'S', autoApprove: false });
    expect(screen.getByText('Edit src/app.ts')).toBeTruthy();
    expect(screen.getByText('Run tests/unit')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Download plan' }));
    expect(saved).toEqual([
      { name: 'plan.md', text: '# T\n\nS\n\n- [ ] Edit src/app.ts — in lib/\n- [ ] Run tests/unit\n' },
    ]);
    // Where it went, for a moment.
    expect(screen.getByRole('status').textContent).toBe('Saved to your Downloads folder');
    advance(4000);
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('three steps or fewer show no fold row; five show "2 more"; expand and collapse', () => {
    const { unmount } = card({ variant: 'plan', plan: steps(3), planTitle: 'T', planSummary: 'S', autoApprove: false });
    expect(screen.queryByText(/more$/)).toBeNull();
    unmount();
    card({ variant: 'plan', plan: steps(5), planTitle: 'T', planSummary: 'S', autoApprove: false });
    expect(screen.getByText('2 more')).toBeTruthy();
    expect(screen.getByTestId('plan-fold').getAttribute('aria-hidden')).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'Expand plan' }));
    expect(screen.getByTestId('plan-fold').getAttribute('aria-hidden')).toBe('false');
    fireEvent.click(screen.getByRole('button', { name: 'Show less' }));
    expect(screen.getByText('2 more')).toBeTruthy();
  });

  it('a negative preview count shows every step folded', () => {
    card({
      variant: 'plan',
      plan: steps(2),
      planTitle: 'T',
      planSummary: 'S',
      planPreviewCount: -4,
      autoApprove: false,
    });
    expect(screen.getByText('2 more')).toBeTruthy();
  });

  it('approves exactly once at 30 s, though the panel renders again with a new equal plan every 100 ms', () => {
    const onApprove = vi.fn();
    const props = () => ({ variant: 'plan' as const, plan: steps(2), planTitle: 'T', planSummary: 'S', onApprove });
    const { rerender } = render(<ApprovalCard {...props()} />);
    for (let t = 0; t < 29_900; t += 100) {
      advance(100);
      rerender(<ApprovalCard {...props()} />);
    }
    expect(onApprove).not.toHaveBeenCalled();
    expect(screen.getByRole('status').getAttribute('aria-label')).toBe('Auto approve in 1 seconds');
    advance(100);
    expect(onApprove).toHaveBeenCalledTimes(1);
    advance(10_000);
    rerender(<ApprovalCard {...props()} />);
    expect(onApprove).toHaveBeenCalledTimes(1);
  }, 30_000);

  it('after Cancel it never approves, and the countdown is gone 280 ms after the click', () => {
    const onApprove = vi.fn();
    card({ variant: 'plan', plan: steps(2), planTitle: 'T', planSummary: 'S', onApprove });
    advance(5000);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel auto approve' }));
    expect(screen.getByTestId('plan-countdown').getAttribute('data-phase')).toBe('leaving');
    advance(279);
    expect(screen.queryByTestId('plan-countdown')).not.toBeNull();
    advance(1);
    expect(screen.queryByTestId('plan-countdown')).toBeNull();
    advance(60_000);
    expect(onApprove).not.toHaveBeenCalled();
  });

  it('a card removed at 29 s approves nothing later', () => {
    const onApprove = vi.fn();
    const { unmount } = card({ variant: 'plan', plan: steps(2), planTitle: 'T', planSummary: 'S', onApprove });
    advance(29_000);
    unmount();
    advance(10_000);
    expect(onApprove).not.toHaveBeenCalled();
  });

  it('a card restored from history has no countdown', () => {
    const onApprove = vi.fn();
    card({ variant: 'plan', plan: steps(2), planTitle: 'T', planSummary: 'S', onApprove, autoApprove: false });
    expect(screen.queryByTestId('plan-countdown')).toBeNull();
    advance(60_000);
    expect(onApprove).not.toHaveBeenCalled();
    fireEvent.click(primary('Approve'));
    expect(onApprove).toHaveBeenCalledTimes(1);
  });

  it('View Plan rejects', () => {
    const onReject = vi.fn();
    card({ variant: 'plan', plan: steps(1), planTitle: 'T', planSummary: 'S', onReject, autoApprove: false });
    fireEvent.click(screen.getByRole('button', { name: 'View Plan' }));
    expect(onReject).toHaveBeenCalled();
  });
});

describe('reduced motion', () => {
  it('nothing slides or fades when the system asks for reduced motion', () => {
    vi.stubGlobal(
      'matchMedia',
      vi.fn((q: string) => ({
        matches: q.includes('reduced-motion'),
        addEventListener: vi.fn(),
        removeEventListener: vi.fn(),
      })),
    );
    card({ variant: 'questions', questions: Q3 });
    fireEvent.click(screen.getByRole('button', { name: 'Next question' }));
    const viewport = screen.getByTestId('question-viewport');
    expect(viewport.style.transition).toBe('none');
    expect((viewport.firstElementChild as HTMLElement).style.transition).toBe('none');
    expect(screen.getByTestId('approval-card').className).toMatch(/reduced/);
  });

  it('otherwise a change of question slides, but the first measurement does not', () => {
    card({ variant: 'questions', questions: Q3 });
    const viewport = screen.getByTestId('question-viewport');
    expect(viewport.style.transition).toBe('none');
    fireEvent.click(screen.getByRole('button', { name: 'Next question' }));
    expect(viewport.style.transition).toContain('0.36s');
  });
});

describe('RollingNumber', () => {
  it.each([
    ['30', '29', true],
    ['10', '9', true],
    ['1', '2', false],
    ['a', 'b', false],
    ['5x', '3y', true],
  ])('%s → %s rolls down: %s', (from, to, down) => {
    expect(rollsDown(from, to)).toBe(down);
  });

  it('rolls changed digits for 400 ms, then shows the new text plainly', () => {
    const { container, rerender } = render(<RollingNumber value="30" />);
    rerender(<RollingNumber value="29" />);
    const columns = container.querySelectorAll('[data-direction]');
    expect(columns.length).toBe(2);
    expect(columns[0].getAttribute('data-direction')).toBe('down');
    expect(columns[0].textContent).toBe('23');
    advance(400);
    expect(container.querySelectorAll('[data-direction]').length).toBe(0);
    expect(container.textContent).toBe('29');
  });
});

describe('planStepLabel', () => {
  it.each([
    ['Read the project', 'Read the project'],
    ['<step title="Run tests" detail="all">', 'Run tests'],
    ["x title='Single' y", 'Single'],
    ['<step detail="d">Build</step>', 'Build'],
    ['Edit src/app.ts', 'Edit src/app.ts'],
    ['Move a/b to c/d/', 'Move a/b to c/d/'],
    ['Edit src/app.ts />', 'Edit src/app.ts'],
    ['<step detail="d"/>Edit src/lib/x.ts', 'Edit src/lib/x.ts'],
  ])('%j → %j', (title, shown) => {
    expect(planStepLabel(title)).toBe(shown);
  });
});
