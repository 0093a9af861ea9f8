// The messages the loop sends into a conversation besides the user's own
// prompts are those of tests/contract/page-messages.json, byte for byte: the
// backend's offline model reads the same file to recognise each of them.
import { afterEach, describe, expect, it } from 'vitest';
import type { ApprovalQuestion } from '@/lib/agent/approval-tags';
import { readContract } from '@/test-support/contract';
import { createHarness, type Harness, settle, toolTag } from '@/test-support/loop-harness';

type Case = {
  kind: string;
  message: string;
  build?: {
    tool?: string;
    result?: unknown;
    questions?: ApprovalQuestion[];
    answers?: [string, string][];
    typed?: string;
  };
};

const CASES = readContract<{ cases: Case[] }>('page-messages.json').cases;

let h: Harness;
afterEach(() => h?.loop.unmount());

/** A conversation whose first prompt was answered with `answer`. */
async function answered(answer: string) {
  h = createHarness();
  await h.start();
  await h.send('prompt');
  h.stream.content(answer);
  h.stream.done();
  await settle();
}

function questionsTag(questions: ApprovalQuestion[]): string {
  const body = questions
    .map(
      (q) =>
        `<question id="${q.id}" prompt="${q.prompt}">${q.options.map((o) => `<option>${o}</option>`).join('')}</question>`,
    )
    .join('');
  return `<questions>${body}</questions>`;
}

/** Drives the loop as the user's action does, and gives the message it sent. */
const SENDERS: Record<string, (c: Case) => Promise<string | undefined>> = {
  'tool-result': async ({ build }) => {
    await answered(toolTag(build?.tool ?? '', {}));
    h.tool.resolve(build?.result);
    await settle();
    return h.state.messages[2]?.content;
  },
  'command-result': async ({ build }) => {
    await answered('<command>pwd</command>');
    h.loop.approveCard();
    await settle();
    h.tool.resolve(build?.result);
    await settle();
    return h.state.messages.at(-2)?.content;
  },
  answers: async ({ build }) => {
    await answered(questionsTag(build?.questions ?? []));
    h.loop.approveCard({ answers: new Map(build?.answers) });
    await settle();
    return h.state.messages.at(-2)?.content;
  },
  'plan-approved': async () => {
    await answered('<plan title="P">\n<step title="One"/>\n</plan>');
    h.loop.approveCard();
    await settle();
    return h.state.messages.at(-2)?.content;
  },
  'plan-change': async ({ build }) => {
    await answered('<plan title="P">\n<step title="One"/>\n</plan>');
    h.loop.rejectCard();
    // The user completes the sentence the card left in the composer, and sends it.
    h.loop.setInputText(h.state.inputText + (build?.typed ?? ''));
    h.loop.sendMessage();
    await settle();
    return h.state.messages.at(-2)?.content;
  },
  continue: async () => {
    await answered('Answer.');
    h.loop.continueAfterCheckpoint();
    await settle();
    return h.state.messages.at(-2)?.content;
  },
  'continue-after-error': async () => {
    h = createHarness();
    await h.start();
    await h.send('prompt');
    h.stream.error('boom');
    await settle();
    h.loop.continueAfterError();
    await settle();
    return h.state.messages.at(-2)?.content;
  },
};

describe('what the page sends besides prompts', () => {
  it('covers every kind the contract names', () => {
    expect(new Set(CASES.map((c) => c.kind))).toEqual(new Set(Object.keys(SENDERS)));
  });

  it.each(CASES.map((c) => [c.kind, c] as const))('%s', async (_kind, c) => {
    expect(await SENDERS[c.kind](c)).toBe(c.message);
  });
});
