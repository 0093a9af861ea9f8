// The chat benches' set-up: the real program signed in to the real backend
// (answering with the stand-in provider of chat-model.mjs) with a project
// open, and the user's acts on the chat as the end-to-end suite's page
// objects do them.
import fs from 'node:fs';
import path from 'node:path';
import { BACKEND_ORIGIN } from '../../tests/e2e/lib/backend.mjs';
import { startBackendOn, startModel } from './chat-model.mjs';
import { present, startApp, waitUntil, webdriver } from './page-bench.mjs';

const { By, Key } = webdriver;
const COMPOSER = 'textarea[aria-label="Message"]';
const STOP = 'button[aria-label="Stop generating"]';

/**
 * Starts the provider, the backend and the program (with `env`, e.g. a stall
 * probe's), signs in and opens a small project. Returns the chat's acts.
 */
export async function startChatBench(scratch, { env } = {}) {
  const model = await startModel();
  const backend = await startBackendOn(model, scratch);
  const email = 'bench@example.com';
  // A plan without usage limits: a chat into a 2 MB conversation counts ~500,000 tokens of
  // input, and two of them used up a Pro plan's five hours, after which every chat was refused.
  const plan = 'enterprise';
  backend.addUser({ email, password: 'bench pass phrase', plan });
  const token = backend.issueToken(email);
  const project = path.join(scratch, 'bench-project');
  fs.mkdirSync(project, { recursive: true });
  fs.writeFileSync(path.join(project, 'README.md'), '# bench\n');
  const app = await startApp({ env });
  const d = app.driver;
  await d.manage().setTimeouts({ script: 600000 });
  await waitUntil(() => present(d, 'input[placeholder="Password"]'), { what: 'the sign-in screen' });
  await app.invoke('write_ide_session', { token, user: { email, plan } });
  await d.executeScript(
    'localStorage.setItem(arguments[0], arguments[1]); localStorage.setItem(arguments[2], arguments[3]);',
    'vexal_recent_projects',
    JSON.stringify([{ name: 'bench-project', path: project, lastOpened: 1 }]),
    'vexal_active_root_path',
    project,
  );

  const bench = {
    app,
    backend,
    model,
    driver: d,
    project,
    /** Reloads the page and waits for the workbench and an enabled composer. */
    async reload() {
      await d.executeScript('window.__vexalBenchOld = true; location.reload();');
      await waitUntil(() => d.executeScript('return document.readyState !== "loading" && !window.__vexalBenchOld'), {
        what: 'the page to load again',
      });
      await waitUntil(() => present(d, '[role="menubar"]'), { timeout: 60000, what: 'the workbench' });
      await bench.ready();
    },
    async ready() {
      await waitUntil(
        async () => {
          const els = await d.findElements(By.css(COMPOSER));
          return els.length > 0 && (await els[0].isEnabled());
        },
        { timeout: 120000, what: 'the composer' },
      );
    },
    /** A stored conversation with a backend session of its own; its id. */
    async storeConversation(messages, title) {
      const res = await fetch(`${BACKEND_ORIGIN}/ide/v1/sessions`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ projectName: 'bench-project', projectPath: project }),
      });
      const id = (await res.json()).session.id;
      await bench.rewrite(id, messages);
      await app.invoke('set_chat_title', { sessionId: id, title });
      await app.invoke('set_chat_project', { sessionId: id, projectName: 'bench-project', projectPath: project });
      return id;
    },
    async rewrite(id, messages) {
      const answer = await app.invoke('write_chat_history', { sessionId: id, messages });
      if (!answer.ok) throw new Error(`write_chat_history: ${JSON.stringify(answer)}`);
    },
    /** Ctrl+Shift+O: a new, empty conversation. */
    async newConversation() {
      const before = await bench.currentId();
      await d.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('o').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
      await waitUntil(async () => (await d.findElements(By.css('[data-testid="chat-message"]'))).length === 0, {
        what: 'the empty conversation',
      });
      await bench.ready();
      return before;
    },
    currentId() {
      return d.executeScript(
        `return document.querySelector('[data-testid="conversation-row"][aria-current="true"]')?.dataset.sessionId ?? null;`,
      );
    },
    /** Waits until the sidebar lists the conversation. */
    async listed(id) {
      await waitUntil(() => present(d, `[data-testid="conversation-row"][data-session-id="${id}"]`), {
        timeout: 60000,
        what: `conversation ${id} in the sidebar`,
      });
    },
    /** Types the prompt; `beforeEnter` runs just before Enter sends it. */
    async type(prompt) {
      await bench.ready();
      const box = d.findElement(By.css(COMPOSER));
      await box.click();
      await box.sendKeys(prompt);
      await waitUntil(async () => !(await d.findElement(By.css('button[aria-label="Send"]')).getAttribute('disabled')), {
        what: 'Send to be enabled',
      });
      return box;
    },
    stopSelector: STOP,
  };
  await bench.reload();
  return bench;
}

// In the page: resolves once the answer has streamed (the Stop button came
// and went) and the frame after it is drawn.
export const WAIT_FOR_ANSWER = `
  window.__vexalAnswerDone = (done) => {
    let seen = false;
    const timer = setInterval(() => {
      const streaming = !!document.querySelector('${STOP}');
      seen = seen || streaming;
      if (seen && !streaming) {
        clearInterval(timer);
        requestAnimationFrame(() => done());
      }
    }, 50);
  };`;
