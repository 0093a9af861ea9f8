// Blocks by which the model asks the user for something: questions with
// options, a command to approve, or a plan of steps. At most one card comes
// from one message: the first kind found, in the order questions, command,
// plan tags, fenced plan block. Tag and attribute names match in any case;
// a body ends at the first closing tag. None of these functions throws.

export type ApprovalQuestion = { id: string; prompt: string; options: string[] };

export type PlanStep = { id: string; title: string; detail?: string };

export type ApprovalCardSpec =
  | { variant: 'questions'; questions: ApprovalQuestion[]; cleanedText: string }
  | { variant: 'command'; command: string; cwd: string; cleanedText: string }
  | { variant: 'plan'; plan: PlanStep[]; planTitle: string; planSummary: string; cleanedText: string };

export const DEFAULT_COMMAND_CWD = '~/workspace';
const DEFAULT_PLAN_TITLE = 'Plan Overview';
const DEFAULT_PLAN_SUMMARY = 'Review the proposed task steps below.';
const FENCED_PLAN_TITLE = 'Task Plan';
const FENCED_PLAN_SUMMARY = 'Proposed steps to accomplish your request.';

// A quoted attribute value: either quote may open or close it, and it holds neither.
const Q = `["']([^"']*)["']`;
const Q_NON_EMPTY = `["']([^"']+)["']`;

const QUESTION_BLOCKS = [/<questions>([\s\S]*?)<\/questions>/i, /<ask_user>([\s\S]*?)<\/ask_user>/i];
// "<question" needs a word boundary, so "<questionnaire>" is not a question.
const QUESTION_ELEMENT = /<question\b[^>]*>[\s\S]*?<\/question>/gi;
const PROMPT_ATTR = new RegExp(`prompt=${Q_NON_EMPTY}`, 'i');
const PROMPT_CHILD = /<prompt>([\s\S]*?)<\/prompt>/i;
// Also found inside a longer attribute name such as data-id=.
const ID_ATTR = new RegExp(`id=${Q_NON_EMPTY}`, 'i');
const OPTION_CHILD = /<option>([\s\S]*?)<\/option>/gi;

const COMMAND_ELEMENTS = ['command', 'run_command'].map(
  (name) => new RegExp(`<${name}(?:\\s+cwd=${Q})?>([\\s\\S]*?)<\\/${name}>`, 'i'),
);
const PLAN_ELEMENTS = ['plan', 'todo_list', 'todos'].map(
  (name) => new RegExp(`<${name}(?:\\s+title=${Q})?(?:\\s+summary=${Q})?>([\\s\\S]*?)<\\/${name}>`, 'i'),
);
const FENCED_PLAN = /```(?:plan|todos|todo_list)\n([\s\S]*?)```/i;

const TITLE_ATTR = new RegExp(`title=${Q_NON_EMPTY}`, 'i');
const DETAIL_ATTR = new RegExp(`(?:detail|description)=${Q_NON_EMPTY}`, 'i');
const STEP_ELEMENT = /<step\b[^>]*>([\s\S]*?)<\/step>/i;
const STEP_ATTRS = new RegExp(`(?:title|detail|description)=${Q}`, 'gi');
const DETAIL_ATTRS = new RegExp(`detail=${Q}`, 'gi');
const TAG = /<[^>]+>/g;
// A list marker is taken off only when white space follows it, so a title
// that begins with digits ("2FA setup") keeps them.
const LIST_MARKER = /^(?:[-*•]|\d+[.)])\s+/;
// What is left of a tag that lost its "<": only that goes, so paths keep their "/".
const TAG_REMNANT = /\/?>/g;
const STEP_SEPARATOR = /[:\u2013\u2014]/;

/** Every tag removed, then one quote at each end, then trimmed. */
export function cleanTagText(value: string | null | undefined): string {
  if (typeof value !== 'string' || value === '') return '';
  return value.replace(TAG, '').replace(/^["']/, '').replace(/["']$/, '').trim();
}

function withoutBlock(text: string, match: RegExpExecArray): string {
  return (text.slice(0, match.index) + text.slice(match.index + match[0].length)).trim();
}

function randomStepId(): string {
  const alphabet = '0123456789abcdefghijklmnopqrstuvwxyz';
  let id = 'p_';
  for (let i = 0; i < 5; i++) id += alphabet[Math.floor(Math.random() * alphabet.length)];
  return id;
}

function cleanStepTitle(title: string): string {
  return title
    .replace(/^<step\b/i, '')
    .replace(TAG, '')
    .replace(STEP_ATTRS, '')
    .replace(TAG_REMNANT, '')
    .trim();
}

function cleanStepDetail(detail: string): string {
  return detail.replace(TAG, '').replace(DETAIL_ATTRS, '').replace(TAG_REMNANT, '').trim();
}

/** One plan step from one line of a plan body, or null when the line gives none. */
export function parsePlanStep(line: string): PlanStep | null {
  if (typeof line !== 'string' || line.trim() === '') return null;
  const text = line.trim();
  const titleAttr = TITLE_ATTR.exec(text);
  const detailAttr = DETAIL_ATTR.exec(text);
  const stepBody = STEP_ELEMENT.exec(text);
  const bodyText = stepBody ? cleanTagText(stepBody[1]) : '';

  let title = titleAttr ? cleanTagText(titleAttr[1]) : bodyText;
  let detail: string | undefined;
  if (detailAttr) detail = cleanTagText(detailAttr[1]);
  else if (titleAttr && bodyText !== '') detail = bodyText;

  if (title === '') {
    const plain = text.replace(TAG, '').trim().replace(LIST_MARKER, '').trim();
    if (plain !== '') {
      const sep = STEP_SEPARATOR.exec(plain);
      if (sep && sep.index < plain.length - 1) {
        const before = cleanTagText(plain.slice(0, sep.index));
        title = before !== '' ? before : plain;
        detail = cleanTagText(plain.slice(sep.index + 1).trimStart());
      } else {
        title = cleanTagText(plain);
        detail = undefined;
      }
    }
  }

  title = cleanStepTitle(title);
  const cleanedDetail = detail === undefined ? '' : cleanStepDetail(detail);
  if (title === '') return null;
  const step: PlanStep = { id: randomStepId(), title };
  if (cleanedDetail !== '') step.detail = cleanedDetail;
  return step;
}

function planSteps(body: string): PlanStep[] {
  const steps: PlanStep[] = [];
  for (const raw of body.trim().split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const step = parsePlanStep(line);
    if (step) steps.push(step);
  }
  return steps;
}

function parseQuestions(body: string): ApprovalQuestion[] {
  const questions: ApprovalQuestion[] = [];
  const usedIds = new Set<string>();
  let n = 0;
  for (const element of body.match(QUESTION_ELEMENT) ?? []) {
    n += 1;
    const promptAttr = PROMPT_ATTR.exec(element);
    const promptChild = promptAttr ? null : PROMPT_CHILD.exec(element);
    const prompt = promptAttr
      ? cleanTagText(promptAttr[1])
      : promptChild
        ? cleanTagText(promptChild[1])
        : `Question ${n}`;
    const optionElements = [...element.matchAll(OPTION_CHILD)];
    if (prompt === '' || optionElements.length === 0) continue;

    const idAttr = ID_ATTR.exec(element);
    let id = idAttr ? cleanTagText(idAttr[1]) : '';
    if (id === '') id = `q_${n}`;
    // A repeated id would share one answer between two questions.
    if (usedIds.has(id)) {
      id = `q_${n}`;
      for (let k = 2; usedIds.has(id); k++) id = `q_${n}_${k}`;
    }
    usedIds.add(id);
    const options = optionElements.map((m) => cleanTagText(m[1])).filter((o) => o !== '');
    questions.push({ id, prompt, options });
  }
  return questions;
}

/** The approval card that a message's text asks for, or null. */
export function parseApprovalCard(text: string, projectPath?: string | null): ApprovalCardSpec | null {
  if (typeof text !== 'string' || text === '') return null;

  for (const pattern of QUESTION_BLOCKS) {
    const block = pattern.exec(text);
    if (!block) continue;
    const questions = parseQuestions(block[1]);
    if (questions.length > 0) return { variant: 'questions', questions, cleanedText: withoutBlock(text, block) };
    break;
  }

  for (const pattern of COMMAND_ELEMENTS) {
    const element = pattern.exec(text);
    if (!element) continue;
    const command = cleanTagText(element[2]);
    if (command !== '') {
      const cwdAttr = cleanTagText(element[1]);
      const cwd = cwdAttr !== '' ? cwdAttr : projectPath ? projectPath : DEFAULT_COMMAND_CWD;
      return { variant: 'command', command, cwd, cleanedText: withoutBlock(text, element) };
    }
    break;
  }

  for (const pattern of PLAN_ELEMENTS) {
    const element = pattern.exec(text);
    if (!element) continue;
    const plan = planSteps(element[3]);
    if (plan.length > 0) {
      const title = cleanTagText(element[1]);
      const summary = cleanTagText(element[2]);
      return {
        variant: 'plan',
        plan,
        planTitle: title !== '' ? title : DEFAULT_PLAN_TITLE,
        planSummary: summary !== '' ? summary : DEFAULT_PLAN_SUMMARY,
        cleanedText: withoutBlock(text, element),
      };
    }
    break;
  }

  const fenced = FENCED_PLAN.exec(text);
  if (fenced) {
    const plan = planSteps(fenced[1]);
    if (plan.length > 0) {
      return {
        variant: 'plan',
        plan,
        planTitle: FENCED_PLAN_TITLE,
        planSummary: FENCED_PLAN_SUMMARY,
        cleanedText: withoutBlock(text, fenced),
      };
    }
  }
  return null;
}
