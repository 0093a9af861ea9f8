// The chat panel in the real program, against the real backend's offline
// model: a question card answered, a plan card approved by a click and, in a
// fresh answer, by its countdown, a code block copied and downloaded.
// Screenshots of each go to the run's artefacts folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { waitUntil } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { ChatPanel, chatFixture, startSignedIn } from './lib/chat.mjs';

const fx = chatFixture();

let app;
let chat;

test('a question card is answered: the answers go back as the next message', async () => {
  app = await startSignedIn(fx);
  chat = new ChatPanel(app.driver);
  await chat.ready();
  screenshot(app, 'panel-empty');

  await chat.send('ask');
  const card = await chat.card('questions');
  screenshot(app, 'card-questions');
  await card.findElement(By.xpath(`.//*[@role="radio"][normalize-space(.)="CRust"]`)).click();
  await waitUntil(
    async () => (await card.findElement(By.css('[role="group"]')).getAttribute('aria-label')) === 'Question 2 of 2',
    { what: 'the second question' },
  );
  await card.findElement(By.xpath(`.//*[@role="radio"][normalize-space(.)="AYes"]`)).click();
  const before = (await chat.messages()).length;
  await chat.clickButton(card, 'Continue');
  const list = await chat.waitForAnswer(before);
  assert.equal(
    list[list.length - 2].text,
    'Answers:\n- Which language should the project use?: Rust\n- Add tests?: Yes',
  );
  assert.match(list[list.length - 1].text, /You wrote:/);
  assert.equal(await chat.hasCard(), false);
});

test('a plan card is approved by a click, and a fresh one by its countdown', async () => {
  await chat.send('plan');
  let card = await chat.card('plan');
  assert.ok(await card.findElement(By.css('[data-testid="plan-countdown"]')));
  screenshot(app, 'card-plan');
  // The card's dark look, as under an ancestor with the class dark.
  const darkBackground = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    document.documentElement.classList.add('dark');
    requestAnimationFrame(() => requestAnimationFrame(() =>
      done(getComputedStyle(document.querySelector('[data-testid="approval-card"]')).backgroundColor)));`);
  assert.equal(darkBackground, 'rgb(26, 26, 26)');
  screenshot(app, 'card-plan-dark');
  await app.driver.executeScript(`document.documentElement.classList.remove('dark');`);
  let before = (await chat.messages()).length;
  await chat.clickButton(card, 'Approve');
  let list = await chat.waitForAnswer(before);
  assert.equal(list[list.length - 2].text, 'Plan approved. Please proceed with execution.');
  assert.match(list[list.length - 1].text, /the plan is approved/);

  await chat.send('plan');
  card = await chat.card('plan');
  before = (await chat.messages()).length;
  // Nobody clicks: 30 seconds later the card approves by itself.
  list = await waitUntil(
    async () => {
      const now = await chat.messages();
      return now.length >= before + 2 && !(await chat.streaming()) ? now : null;
    },
    { timeout: 45000, interval: 500, what: 'the countdown to approve' },
  );
  assert.equal(list[before].text, 'Plan approved. Please proceed with execution.');
});

test('a command card shows where its command runs; Skip dismisses it; Run runs it there and sends the result', async () => {
  await chat.send('approve echo hello');
  let card = await chat.card('command');
  screenshot(app, 'card-command');
  const text = await card.getText();
  assert.ok(text.includes(fx.project), text);
  assert.ok(text.includes('echo hello'), text);
  await chat.clickButton(card, 'Skip');
  await waitUntil(async () => !(await chat.hasCard()), { what: 'the card to go' });

  await chat.send('approve pwd');
  card = await chat.card('command');
  const before = (await chat.messages()).length;
  await chat.clickButton(card, 'Run');
  const list = await chat.waitForAnswer(before);
  const sent = list[list.length - 2].text;
  assert.match(sent, /^\[Command Result\]:\n```\n\{\n {2}"/);
  assert.match(sent, /\n```$/);
  const result = JSON.parse(sent.slice(sent.indexOf('{'), sent.lastIndexOf('}') + 1));
  assert.equal(result.exitCode, 0);
  assert.equal(result.stdout.trim(), fx.project);
  assert.equal(await chat.hasCard(), false);
});

test('a code block is copied and downloaded', async () => {
  await chat.send('markdown');
  screenshot(app, 'panel-markdown');
  const blocks = await chat.codeBlocks();
  assert.deepEqual(
    blocks.map((b) => b.label),
    ['PYTHON', 'TYPESCRIPT', 'RUST'],
  );
  const python = blocks[0].code;
  assert.match(python, /^def greet\(name: str\) -> str:/);
  const answers = await app.driver.findElements(By.css('[data-testid="chat-message"]'));
  const block = (await answers[answers.length - 1].findElements(By.css('[data-testid="code-block"]')))[0];

  await block.findElement(By.css('button[title="Copy code"]')).click();
  await waitUntil(async () => (await block.getText()).includes('Copied!'), { what: 'Copied!' });
  // Pasted into the composer, as a user would check it.
  const box = chat.composer();
  await box.click();
  await app.driver.actions().keyDown(Key.CONTROL).sendKeys('v').keyUp(Key.CONTROL).perform();
  let pasted = '';
  await waitUntil(
    async () => {
      pasted = await box.getAttribute('value');
      return pasted === python;
    },
    { what: 'the pasted code' },
  ).catch((err) => {
    throw new Error(`${err.message}; the composer holds ${JSON.stringify(pasted)}`);
  });
  await app.driver.executeScript(
    `const el = arguments[0]; const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
     set.call(el, ''); el.dispatchEvent(new Event('input', { bubbles: true }));`,
    box,
  );

  await block.findElement(By.css('button[title="Download as .py"]')).click();
  const file = path.join(app.home, 'Downloads', 'code.py');
  await waitUntil(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8') === python, { what: 'code.py' });
});
