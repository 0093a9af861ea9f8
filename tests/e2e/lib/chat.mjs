// Page objects of the chat panel and the conversation sidebar, as a user
// drives them, and the chat suites' fixture: a signed-in program with a project.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { appPool, waitUntil } from './app.mjs';
import { startBackend } from './backend.mjs';
import { present, SignInScreen, storeSessionAndProjects, Workbench } from './pages.mjs';

export class ChatPanel {
  constructor(driver) {
    this.d = driver;
  }

  /** The chat column of the workbench is there. */
  isShown() {
    return present(this.d, By.css('[data-testid="chat-column"]'));
  }

  composer() {
    return this.d.findElement(By.css('textarea[aria-label="Message"]'));
  }

  /** Waits until a message can be sent (the conversation's history is shown). */
  async ready() {
    await waitUntil(
      async () => {
        const els = await this.d.findElements(By.css('textarea[aria-label="Message"]'));
        return els.length > 0 && (await els[0].isEnabled());
      },
      { timeout: 60000, what: 'the composer' },
    );
  }

  /** The visible messages: role and text, in order. */
  async messages() {
    return this.d.executeScript(
      `return [...document.querySelectorAll('[data-testid="chat-message"]')].map((m) => ({
         role: m.dataset.role,
         text: (m.querySelector('[data-testid="user-text"]') || m.querySelector('.break-words') || m).textContent,
       }));`,
    );
  }

  /** Types a prompt of several lines (Shift+Enter between them), sends it and waits for the chain to end. */
  async sendLines(lines) {
    await this.ready();
    const before = (await this.messages()).length;
    const box = this.composer();
    await box.click();
    for (const [i, line] of lines.entries()) {
      if (i > 0) await this.d.actions().keyDown(Key.SHIFT).sendKeys(Key.ENTER).keyUp(Key.SHIFT).perform();
      await box.sendKeys(line);
    }
    await box.sendKeys(Key.ENTER);
    return this.waitForAnswer(before);
  }

  /** Types a prompt and sends it without waiting for the answer. */
  async start(text) {
    await this.ready();
    const box = this.composer();
    await box.click();
    await box.sendKeys(text, Key.ENTER);
    await waitUntil(() => this.streaming(), { what: 'the answer to start' });
  }

  /** The tool-call rows of the conversation: status and the text the row shows. */
  toolRows() {
    return this.d.executeScript(
      `return [...document.querySelectorAll('[data-testid="tool-call-row"]')].map((r) => ({
         status: r.dataset.status, text: r.textContent,
       }));`,
    );
  }

  /** The checkpoint banner, once it shows. */
  checkpoint() {
    return waitUntil(async () => (await this.d.findElements(By.css('[data-testid="checkpoint-banner"]')))[0] || null, {
      timeout: 30000,
      what: 'the checkpoint banner',
    });
  }

  async hasCheckpoint() {
    return present(this.d, By.css('[data-testid="checkpoint-banner"]'));
  }

  async streaming() {
    return present(this.d, By.css('button[aria-label="Stop generating"]'));
  }

  /** Types a prompt, sends it with Enter and waits for the chain to end with the answer that follows it. */
  async send(text) {
    await this.ready();
    const before = (await this.messages()).length;
    const box = this.composer();
    await box.click();
    await box.sendKeys(text);
    await this.sendEnabled();
    await box.sendKeys(Key.ENTER);
    return this.waitForAnswer(before);
  }

  /** Waits until Send is enabled: the composer holds text and the conversation takes a prompt. */
  sendEnabled() {
    return waitUntil(
      async () => !(await this.d.findElement(By.css('button[aria-label="Send"]')).getAttribute('disabled')),
      { what: 'Send to be enabled' },
    );
  }

  /** Waits for a new answer after `before` visible messages and the end of the chain; returns the messages. */
  async waitForAnswer(before) {
    return waitUntil(
      async () => {
        if (await this.streaming()) return null;
        const list = await this.messages();
        if (list.length < before + 2 || list[list.length - 1].role !== 'assistant') return null;
        // The list must be of a moment with nothing streaming: a turn may have begun and ended
        // between the two looks (an approved command's result is sent once the command ends).
        if (await this.streaming()) return null;
        const again = await this.messages();
        return JSON.stringify(again) === JSON.stringify(list) ? again : null;
      },
      { timeout: 30000, what: 'the answer' },
    );
  }

  card(variant) {
    return waitUntil(
      async () => {
        const els = await this.d.findElements(By.css(`[data-testid="approval-card"][data-variant="${variant}"]`));
        return els[0] || null;
      },
      { timeout: 60000, what: `the ${variant} card` },
    );
  }

  async hasCard() {
    return present(this.d, By.css('[data-testid="approval-card"]'));
  }

  /**
   * Where a user sees `el`: the centre of its box in the window, and whether
   * what the window shows at that point is `el` (or inside it): false for an
   * element clipped away, covered, scrolled out or of no size.
   */
  where(el) {
    return this.d.executeScript(
      `const el = arguments[0];
       const r = el.getBoundingClientRect();
       const x = r.left + r.width / 2, y = r.top + r.height / 2;
       const hit = r.width > 0 && r.height > 0 ? document.elementFromPoint(x, y) : null;
       return { x: Math.round(x), y: Math.round(y), shown: !!hit && el.contains(hit) };`,
      el,
    );
  }

  /**
   * Clicks `el` with the pointer at its centre, as a user does: nothing is
   * scrolled into view first, and it waits until `el` is what shows there.
   */
  async clickSeen(el, what) {
    const at = await waitUntil(
      async () => {
        const w = await this.where(el);
        return w.shown ? w : null;
      },
      { what: `${what} to show` },
    );
    await this.d.actions().move({ x: at.x, y: at.y }).click().perform();
  }

  /** Types into whatever has the keyboard focus, as a user does (no element is clicked first). */
  async typeKeys(...keys) {
    await this.d
      .actions()
      .sendKeys(...keys)
      .perform();
  }

  /** Whether the composer has the keyboard focus. */
  composerFocused() {
    return this.d.executeScript(
      `return document.activeElement === document.querySelector('textarea[aria-label="Message"]');`,
    );
  }

  async clickButton(scope, name) {
    await scope.findElement(By.xpath(`.//button[normalize-space(.)=${JSON.stringify(name)}]`)).click();
  }

  /** The fenced blocks of the last answer: their labels and texts. */
  codeBlocks() {
    return this.d.executeScript(
      `const all = [...document.querySelectorAll('[data-testid="chat-message"]')];
       const last = all[all.length - 1];
       return [...last.querySelectorAll('[data-testid="code-block"]')].map((b) => ({
         label: b.querySelector('span.font-mono').textContent,
         code: b.querySelector('code').textContent,
       }));`,
    );
  }
}

export class Sidebar {
  constructor(driver) {
    this.d = driver;
  }

  /** The listed conversations: id, title and whether current. */
  rows() {
    return this.d.executeScript(
      `return [...document.querySelectorAll('[data-testid="conversation-row"]')].map((r) => ({
         id: r.dataset.sessionId, title: r.querySelector('span').textContent, current: r.getAttribute('aria-current') === 'true',
       }));`,
    );
  }

  row(id) {
    return this.d.findElement(By.css(`[data-testid="conversation-row"][data-session-id="${id}"]`));
  }

  async open(id) {
    await this.row(id).click();
  }

  /** Hovers the row, as a user does, and presses its delete button. */
  async delete(id) {
    const row = this.row(id);
    await this.d.actions().move({ origin: row }).perform();
    await row.findElement(By.css('button[aria-label="Delete conversation"]')).click();
  }

  async newConversation() {
    await this.d
      .findElement(By.xpath('//*[@data-testid="conversation-sidebar"]//button[normalize-space(.)="New Conversation"]'))
      .click();
  }

  async signOut() {
    await this.d.findElement(By.css('[data-testid="conversation-sidebar"] button[aria-label="Sign out"]')).click();
  }
}

/**
 * The program signed in as `email` with `project` open, as after an earlier
 * session of the user; with `dirs`, started again on an earlier run's folders.
 * The apps are started by `apps` (the test file's app pool).
 */
export async function startSignedIn({ backend, email, project, dirs, apps }) {
  let app = await apps.launch(dirs ? { dirs } : {});
  if (!dirs) {
    // The page has started (and asked for its default folder) before the project is stored.
    await new SignInScreen(app.driver).waitUntilShown();
    await storeSessionAndProjects(app, {
      token: backend.issueToken(email),
      email,
      recents: [{ name: project.split('/').pop(), path: project, lastOpened: 1 }],
      activeRoot: project,
    });
    app = await restart(app, apps);
  }
  await new Workbench(app).waitUntilShown();
  return app;
}

/**
 * Closes the program as the user closes it (its storage is written out), or
 * kills it with `kill`, and starts it again on the same folders.
 */
export async function restart(app, apps, opts) {
  const again = await apps.restart(app, opts);
  await new Workbench(again).waitUntilShown();
  return again;
}

/**
 * A test file's chat fixture: a real backend with one user and a small
 * project folder, made before the file's tests and removed after them with
 * every program the tests started.
 */
export function chatFixture() {
  const fx = { apps: appPool(), backend: null, email: 'chat@example.com', project: '', scratch: '' };
  before(async () => {
    fx.scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-chat-'));
    fx.project = path.join(fx.scratch, 'demo-app');
    fs.mkdirSync(fx.project);
    fs.writeFileSync(path.join(fx.project, 'README.md'), '# Demo\n');
    fx.backend = await startBackend();
    fx.backend.addUser({ email: fx.email, password: 'chat pass phrase', plan: 'pro' });
  });
  after(async () => {
    await fx.apps.stopAll();
    await fx.backend?.stop();
    if (fx.scratch) fs.rmSync(fx.scratch, { recursive: true, force: true });
  });
  return fx;
}
