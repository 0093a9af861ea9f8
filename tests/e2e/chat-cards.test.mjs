// The chat panel in the real program, against the real backend's offline
// model: a question card answered by mouse (each option clicked where the
// user sees it), a plan card approved by a click and, in a fresh answer, by
// its countdown, a command card run, a code block copied and downloaded, and
// the composer keeping the keyboard focus throughout. Screenshots of each go
// to the run's artefacts folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { waitUntil } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { ChatPanel, chatFixture, startSignedIn } from './lib/chat.mjs';
import { chord } from './lib/pages.mjs';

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
  const option = (text) =>
    card.findElement(By.xpath(`.//*[@role="radio"][normalize-space(.)=${JSON.stringify(text)}]`));
  await chat.clickSeen(await option('CRust'), 'Rust');
  await waitUntil(
    async () => (await card.findElement(By.css('[role="group"]')).getAttribute('aria-label')) === 'Question 2 of 2',
    { what: 'the second question' },
  );
  // Question 2's options are what the card shows, not only in the page: each at its centre.
  for (const text of ['AYes', 'BNo']) {
    await waitUntil(async () => (await chat.where(await option(text))).shown, { what: `${text} to show` }).catch(
      (err) => {
        screenshot(app, 'card-questions-2-blank');
        throw err;
      },
    );
  }
  screenshot(app, 'card-questions-2');
  await chat.clickSeen(await option('AYes'), 'Yes');
  const before = (await chat.messages()).length;
  await chat.clickSeen(await card.findElement(By.xpath('.//button[normalize-space(.)="Continue"]')), 'Continue');
  const list = await chat.waitForAnswer(before);
  assert.equal(
    list[list.length - 2].text,
    'Answers:\n- Which language should the project use?: Rust\n- Add tests?: Yes',
  );
  // The offline model takes the answers as answers, not as a prompt it does not know.
  assert.match(list[list.length - 1].text, /I have your answers to 2 questions/);
  assert.equal(await chat.hasCard(), false);
  // The card is gone and the composer has the keyboard again.
  assert.equal(await chat.composerFocused(), true);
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
  // A step's "/" stays, in the card and in the plan's download.
  const steps = await card.findElements(By.css('li'));
  assert.equal(await steps[0].getText(), 'Read src/ and the README');
  await card.findElement(By.css('button[aria-label="Download plan"]')).click();
  await waitUntil(async () => (await card.getText()).includes('Saved to your Downloads folder'), {
    what: 'where the plan went',
  });
  screenshot(app, 'card-plan-saved');
  const planFile = path.join(app.home, 'Downloads', 'plan.md');
  await waitUntil(
    () => fs.existsSync(planFile) && fs.readFileSync(planFile, 'utf8').includes('- [ ] Read src/ and the README — '),
    {
      what: 'plan.md',
    },
  );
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
  // The offline model reads the result as the command's, not as a prompt.
  const answer = list[list.length - 1].text;
  assert.match(answer, /the approved command has run/);
  assert.match(answer, /The command pwd ended with exit code 0\./);
  assert.ok(answer.includes(fx.project), answer);
  assert.equal(await chat.hasCard(), false);
  screenshot(app, 'card-command-answered');
});

test('the composer keeps the keyboard: typed keys reach it after a send, New Conversation and a card', async () => {
  const sendTyped = async (text) => {
    const before = (await chat.messages()).length;
    await chat.typeKeys(text);
    // Enter sends once the conversation takes a prompt (its history read, as Send shows).
    await chat.sendEnabled();
    await chat.typeKeys(Key.ENTER);
    return chat.waitForAnswer(before);
  };
  // A fresh conversation, by its shortcut: the composer takes the keyboard once the session is there.
  await chord(app.driver, Key.CONTROL, Key.SHIFT, 'o');
  await waitUntil(async () => (await chat.messages()).length === 0, { what: 'the new conversation' });
  await waitUntil(() => chat.composerFocused(), { what: 'the composer to take the keyboard' });
  // Its first message turns the empty panel into the conversation view; the keys still land.
  let list = await sendTyped('ls');
  assert.equal(list[0].text, 'ls');
  assert.equal(await chat.composerFocused(), true);
  list = await sendTyped('read README.md');
  assert.equal(list.findLast((m) => m.role === 'user').text, 'read README.md');
  // Send by the mouse: the button had the click, the composer has the keyboard again.
  await chat.typeKeys('approve echo typed');
  const before = (await chat.messages()).length;
  await chat.clickSeen(await app.driver.findElement(By.css('button[aria-label="Send"]')), 'Send');
  await chat.waitForAnswer(before);
  assert.equal(await chat.composerFocused(), true);
  const card = await chat.card('command');
  await chat.clickSeen(await card.findElement(By.xpath('.//button[normalize-space(.)="Skip"]')), 'Skip');
  await waitUntil(async () => !(await chat.hasCard()), { what: 'the card to go' });
  assert.equal(await chat.composerFocused(), true);
  list = await sendTyped('ls');
  assert.equal(list.findLast((m) => m.role === 'user').text, 'ls');
  screenshot(app, 'composer-keeps-focus');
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
  await waitUntil(async () => (await block.getText()).includes('Saved to your Downloads folder'), {
    what: 'where the code went',
  });
  const file = path.join(app.home, 'Downloads', 'code.py');
  await waitUntil(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8') === python, { what: 'code.py' });
});
