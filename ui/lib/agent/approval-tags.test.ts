import { describe, expect, it } from 'vitest';
import { type ApprovalCardSpec, cleanTagText, parseApprovalCard, parsePlanStep } from './approval-tags';

// Step ids are random; compare everything else.
function withoutIds(spec: ApprovalCardSpec | null) {
  if (spec?.variant !== 'plan') return spec;
  return { ...spec, plan: spec.plan.map(({ id: _id, ...rest }) => rest) };
}

const QUESTIONS =
  '<questions>\n' +
  '<question id="2" prompt="Which language?"><option>TypeScript</option><option> <b>Rust</b> </option></question>\n' +
  '<question id="1"><prompt>Add tests?</prompt><option>"Yes"</option><option></option></question>\n' +
  '</questions>';

describe('parseApprovalCard', () => {
  it.each<[string, string, string | undefined, unknown]>([
    ['an empty text', '', undefined, null],
    ['a text without a block', 'Nothing to approve here.', '/p', null],
    [
      'questions with options (ids kept, options cleaned, empty ones dropped)',
      `Intro\n${QUESTIONS}\nOutro`,
      undefined,
      {
        variant: 'questions',
        questions: [
          { id: '2', prompt: 'Which language?', options: ['TypeScript', 'Rust'] },
          { id: '1', prompt: 'Add tests?', options: ['Yes'] },
        ],
        cleanedText: 'Intro\n\nOutro',
      },
    ],
    [
      'a prompt child and no id',
      '<ask_user><question><prompt>Go?</prompt><option>A</option></question></ask_user>',
      undefined,
      { variant: 'questions', questions: [{ id: 'q_1', prompt: 'Go?', options: ['A'] }], cleanedText: '' },
    ],
    [
      'neither prompt nor id, and data-id',
      '<questions><question data-id="x"><option>A</option></question><question><option>B</option></question></questions>',
      undefined,
      {
        variant: 'questions',
        questions: [
          { id: 'x', prompt: 'Question 1', options: ['A'] },
          { id: 'q_2', prompt: 'Question 2', options: ['B'] },
        ],
        cleanedText: '',
      },
    ],
    [
      'repeated ids get distinct ones',
      '<questions><question id="a" prompt="One"><option>x</option></question>' +
        '<question id="a" prompt="Two"><option>y</option></question>' +
        '<question id="q_2" prompt="Three"><option>z</option></question></questions>',
      undefined,
      {
        variant: 'questions',
        questions: [
          { id: 'a', prompt: 'One', options: ['x'] },
          { id: 'q_2', prompt: 'Two', options: ['y'] },
          { id: 'q_3', prompt: 'Three', options: ['z'] },
        ],
        cleanedText: '',
      },
    ],
    [
      'all options empty: taken with no options',
      '<questions><question prompt="Name?"><option> </option></question></questions>',
      undefined,
      { variant: 'questions', questions: [{ id: 'q_1', prompt: 'Name?', options: [] }], cleanedText: '' },
    ],
    [
      'questions before a command: the command stays in the text',
      '<questions><question prompt="Q"><option>A</option></question></questions>\n<command>ls</command>',
      '/p',
      {
        variant: 'questions',
        questions: [{ id: 'q_1', prompt: 'Q', options: ['A'] }],
        cleanedText: '<command>ls</command>',
      },
    ],
    [
      'questions without options fall through to the command',
      '<questions><question prompt="Q"></question></questions> <command>ls -la</command>',
      '/p',
      {
        variant: 'command',
        command: 'ls -la',
        cwd: '/p',
        cleanedText: '<questions><question prompt="Q"></question></questions>',
      },
    ],
    [
      'a questionnaire is no question',
      '<questions><questionnaire><option>A</option></questionnaire></questions>',
      undefined,
      null,
    ],
    [
      'a command with its cwd',
      'Run it:\n<command cwd="/tmp/x">npm test</command>',
      '/p',
      { variant: 'command', command: 'npm test', cwd: '/tmp/x', cleanedText: 'Run it:' },
    ],
    [
      'an empty cwd: the project',
      '<command cwd="">ls</command>',
      '/p',
      { variant: 'command', command: 'ls', cwd: '/p', cleanedText: '' },
    ],
    [
      'no cwd and no project',
      '<COMMAND>ls</COMMAND>',
      undefined,
      { variant: 'command', command: 'ls', cwd: '~/workspace', cleanedText: '' },
    ],
    [
      'run_command only when there is no command element',
      '<run_command cwd=\'/a">make</run_command>',
      '',
      { variant: 'command', command: 'make', cwd: '/a', cleanedText: '' },
    ],
    ['an empty command', '<command></command>', '/p', null],
    ['another attribute on a command', '<command id="1">ls</command>', '/p', null],
    [
      'a plan with title and summary',
      '<plan title="Ship it" summary="Two steps.">\n<step title="Build" detail="run make"/>\n\n<step>Test</step>\n</plan>',
      undefined,
      {
        variant: 'plan',
        plan: [{ title: 'Build', detail: 'run make' }, { title: 'Test' }],
        planTitle: 'Ship it',
        planSummary: 'Two steps.',
        cleanedText: '',
      },
    ],
    ['summary before title is not a plan', '<plan summary="s" title="t">\n- a\n</plan>', undefined, null],
    [
      'todo_list only without a plan element, with the defaults',
      '<todo_list>\n1. Setup: install deps\n</todo_list>',
      undefined,
      {
        variant: 'plan',
        plan: [{ title: 'Setup', detail: 'install deps' }],
        planTitle: 'Plan Overview',
        planSummary: 'Review the proposed task steps below.',
        cleanedText: '',
      },
    ],
    ['a plan without steps tries no other plan tag', '<plan>\n \n</plan><todos>\n- a\n</todos>', undefined, null],
    [
      'a fenced plan block',
      'Here:\n```PLAN\n- one\n- two\n```',
      undefined,
      {
        variant: 'plan',
        plan: [{ title: 'one' }, { title: 'two' }],
        planTitle: 'Task Plan',
        planSummary: 'Proposed steps to accomplish your request.',
        cleanedText: 'Here:',
      },
    ],
    ['a fenced plan with CR LF', '```plan\r\n- one\r\n```', undefined, null],
  ])('%s', (_name, text, projectPath, expected) => {
    expect(withoutIds(parseApprovalCard(text, projectPath))).toEqual(expected);
  });

  it('makes new step ids at every parse', () => {
    const text = '<plan>\n- a\n</plan>';
    const [a, b] = [parseApprovalCard(text), parseApprovalCard(text)];
    if (a?.variant !== 'plan' || b?.variant !== 'plan') throw new Error('expected plans');
    expect(a.plan[0].id).toMatch(/^p_[0-9a-z]{5}$/);
    expect(a.plan[0].id).not.toBe(b.plan[0].id);
  });
});

describe('parsePlanStep', () => {
  it.each<[string, string, { title: string; detail?: string } | null]>([
    ['a blank line', '   ', null],
    ['a self-closing step', '<step title="T" detail="D"/>', { title: 'T', detail: 'D' }],
    ['description for detail', "<step title='T' description='D' />", { title: 'T', detail: 'D' }],
    ['a title and a body', '<step title="T">body</step>', { title: 'T', detail: 'body' }],
    ['a body only', '<step>body</step>', { title: 'body' }],
    ['a numbered line with a colon', '1. Setup: install deps', { title: 'Setup', detail: 'install deps' }],
    ['an em dash', '- **Build** — run make', { title: '**Build**', detail: 'run make' }],
    ['an en dash', '* Lint – fix warnings', { title: 'Lint', detail: 'fix warnings' }],
    ['a separator at the very end', 'Deploy:', { title: 'Deploy:' }],
    ['a bullet', '• Ship', { title: 'Ship' }],
    // List markers go only when white space follows, and paths keep their "/".
    ['a title beginning with digits', '2FA setup', { title: '2FA setup' }],
    ['a path', 'Edit src/app.ts', { title: 'Edit src/app.ts' }],
    ['a numbered path', '3) Open src/app.ts', { title: 'Open src/app.ts' }],
    ['tag remnants', 'detail="D" Tidy up />', { title: 'Tidy up' }],
    ['only tags', '<step detail="D" />', null],
  ])('%s', (_name, line, expected) => {
    const step = parsePlanStep(line);
    expect(step && { title: step.title, ...(step.detail !== undefined ? { detail: step.detail } : {}) }).toEqual(
      expected,
    );
    if (step)
      expect(Object.keys(step)).toEqual(step.detail === undefined ? ['id', 'title'] : ['id', 'title', 'detail']);
  });
});

describe('cleanTagText', () => {
  it.each<[string | undefined, string]>([
    [undefined, ''],
    ['', ''],
    ['<b>bold</b>', 'bold'],
    ['"quoted"', 'quoted'],
    // The quotes go before the trim: quotes inside white space stay.
    ["  'x'  ", "'x'"],
    ['"a" and "b"', 'a" and "b'],
  ])('%j → %j', (value, expected) => {
    expect(cleanTagText(value)).toBe(expected);
  });
});
