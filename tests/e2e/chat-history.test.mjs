// Conversations kept across starts, in the real program against the real
// backend's offline model: a plan card of a conversation opened again from
// the sidebar waits for a click (no countdown), and a conversation deleted
// from the sidebar takes its files with it; a long conversation renders what
// comes into view, keeping the user's place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { waitUntil } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { ChatPanel, chatFixture, restart, Sidebar, startSignedIn } from './lib/chat.mjs';

const fx = chatFixture();

const historyDir = (app) => path.join(app.dirs.XDG_DATA_HOME, 'vexal-ide', 'chat-history');
// A session id's file stem in the store.
const stem = (id) => id.replace(/[^A-Za-z0-9_-]/g, '') || 'default';

let app;
let chat;
let sidebar;
let conversations;

// Stores `messages` as the conversation `id` while another is on screen, starts the program
// again (the page would show the list it keeps of the conversation instead) and opens it.
async function reopenWith(id, messages) {
  await sidebar.newConversation();
  await waitUntil(async () => (await chat.messages()).length === 0, { what: 'the new conversation' });
  const written = await app.invoke('write_chat_history', { sessionId: id, messages });
  assert.equal(written.ok, true, JSON.stringify(written));
  app = await restart(app, fx.apps);
  chat = new ChatPanel(app.driver);
  sidebar = new Sidebar(app.driver);
  await waitUntil(async () => (await sidebar.rows()).some((r) => r.id === id), { what: 'the conversation listed' });
  await sidebar.open(id);
}

test('a plan card of a conversation opened again waits for a click', async () => {
  app = await startSignedIn(fx);
  chat = new ChatPanel(app.driver);
  sidebar = new Sidebar(app.driver);
  await chat.send('hello');
  await waitUntil(async () => (await sidebar.rows()).some((r) => r.current), { what: 'the first conversation listed' });
  const first = (await sidebar.rows()).find((r) => r.current).id;
  await sidebar.newConversation();
  await chat.send('plan');
  await chat.card('plan');
  await waitUntil(async () => (await sidebar.rows()).some((r) => r.current && r.id !== first), {
    what: 'the second conversation listed',
  });
  const second = (await sidebar.rows()).find((r) => r.current).id;
  conversations = { first, second };

  // Same home, program started again: a new conversation opens; the earlier ones are in the sidebar.
  app = await restart(app, fx.apps);
  chat = new ChatPanel(app.driver);
  sidebar = new Sidebar(app.driver);
  await waitUntil(async () => (await sidebar.rows()).length === 2, { what: 'the earlier conversations' });
  await sidebar.open(second);
  const card = await chat.card('plan');
  screenshot(app, 'sidebar');
  // Shown again, but it does not approve by itself: no countdown.
  assert.equal((await card.findElements(By.css('[data-testid="plan-countdown"]'))).length, 0);
  assert.deepEqual(
    (await chat.messages()).map((m) => m.role),
    ['user', 'assistant'],
  );
});

test('deleting a conversation from the sidebar removes its files', async () => {
  const { first, second } = conversations;
  const files = (id) => ['.json', '.title', '.project'].map((ext) => path.join(historyDir(app), stem(id) + ext));
  for (const file of [...files(first), ...files(second)]) assert.ok(fs.existsSync(file), `${file} before`);
  await sidebar.delete(first);
  await waitUntil(async () => !(await sidebar.rows()).some((r) => r.id === first), { what: 'the row to go' });
  for (const file of files(first)) assert.equal(fs.existsSync(file), false, `${file} after`);
  for (const file of files(second)) assert.ok(fs.existsSync(file), `${file} kept`);
  // The conversation on screen was another one and stays.
  assert.equal(await chat.hasCard(), true);
});

test('a long conversation opens at its end; scrolling up renders earlier messages where the user looks', async () => {
  const { second } = conversations;
  // 20 questions and answers of 20 paragraphs each.
  const t0 = Date.now();
  const messages = [];
  for (let i = 1; i <= 20; i++) {
    const lines = Array.from({ length: 20 }, (_, k) => `Line ${k + 1} of answer ${i}: **tokens** and \`quotes\`.`);
    messages.push({ role: 'user', content: `Question ${i}`, createdAt: t0 + i * 60000 });
    messages.push({
      role: 'assistant',
      content: `Answer ${i}\n\n${lines.join('\n\n')}`,
      createdAt: t0 + i * 60000 + 1,
    });
  }
  await reopenWith(second, messages);
  const d = app.driver;
  const state = () =>
    d.executeScript(`const l = document.querySelector('[data-testid="message-list"]');
      if (!l) return { atEnd: false, top: 0, text: '', rows: 0, gaps: [] };
      return { atEnd: l.scrollTop + l.clientHeight >= l.scrollHeight - 2, top: l.scrollTop, text: l.textContent,
               rows: document.querySelectorAll('[data-testid="chat-message"]').length,
               gaps: [...document.querySelectorAll('[data-testid="message-gap"]')].map((g) => [Number(g.dataset.index), Number(g.dataset.to)]) };`);
  await waitUntil(async () => (await state()).text.includes('Line 20 of answer 20'), { what: 'the last answer' });
  await waitUntil(async () => (await state()).atEnd, { what: 'the list scrolled to its end' });
  let s = await state();
  // The messages before those that fill the view stand as one block.
  assert.ok(s.rows >= 2 && s.rows < 40, `${s.rows} rows rendered`);
  assert.deepEqual(s.gaps, [[0, 40 - s.rows]]);
  // The last answer's last line is in view, and it is what shows at its centre.
  const seen = await d.executeScript(`const l = document.querySelector('[data-testid="message-list"]');
    const rows = document.querySelectorAll('[data-testid="chat-message"]');
    const line = [...rows[rows.length - 1].querySelectorAll('p')].find((p) => p.textContent.startsWith('Line 20 of answer 20'));
    if (!line) return { found: false };
    const lr = l.getBoundingClientRect(), r = line.getBoundingClientRect();
    const el = document.elementFromPoint(r.left + Math.min(20, r.width / 2), (r.top + r.bottom) / 2);
    return { found: true, inView: r.top >= lr.top && r.bottom <= lr.bottom, atCentre: !!el && line.contains(el) };`);
  assert.deepEqual(seen, { found: true, inView: true, atCentre: true });
  screenshot(app, 'long-conversation-end');
  // Only what fills the view is rendered: the first answer is not.
  assert.equal(s.text.includes('Line 1 of answer 1:'), false);

  // Up 300 px at a time, as a wheel does (a message starts rendering 400 px before it comes
  // into view): the first rendered row below the top of the view stays where it was while
  // messages above it render.
  const STEP = `const done = arguments[0];
    const l = document.querySelector('[data-testid="message-list"]');
    l.scrollTop -= 300;
    requestAnimationFrame(() => {
      const lt = l.getBoundingClientRect().top;
      const rows = [...document.querySelectorAll('[data-testid="chat-message"]')];
      const first = rows.findIndex((e) => e.getBoundingClientRect().bottom > lt + 5);
      const row = rows.slice(first).find((e) => !e.dataset.waiting);
      const at = row.getBoundingClientRect().top - lt;
      setTimeout(() => requestAnimationFrame(() => done({ moved: row.getBoundingClientRect().top - lt - at, top: l.scrollTop })), 100);
    });`;
  for (let step = 0; step < 200 && s.top > 0; step++) {
    const r = await d.executeAsyncScript(STEP);
    assert.ok(Math.abs(r.moved) <= 2, `step ${step}: the view moved by ${r.moved} px`);
    s = { top: r.top };
  }
  await waitUntil(async () => (await state()).text.includes('Line 1 of answer 1:'), { what: 'the first answer' });
  screenshot(app, 'long-conversation-top');
});

test('an answer far taller than the view opens at its end; scrolling up renders its rest in parts where the user looks', async () => {
  const { second } = conversations;
  const paragraphs = Array.from(
    { length: 300 },
    (_, k) => `Paragraph ${k + 1} of the long answer: **tokens** and \`quotes\`.`,
  );
  const messages = [
    { role: 'user', content: 'The long one', createdAt: Date.now() },
    { role: 'assistant', content: paragraphs.join('\n\n'), createdAt: Date.now() + 1 },
  ];
  await reopenWith(second, messages);
  const d = app.driver;
  const state = () =>
    d.executeScript(`const l = document.querySelector('[data-testid="message-list"]');
      if (!l) return { atEnd: false, top: 0, text: '', parts: 0, waiting: false };
      return { atEnd: l.scrollTop + l.clientHeight >= l.scrollHeight - 2, top: l.scrollTop, text: l.textContent,
               parts: document.querySelectorAll('[data-part]').length,
               waiting: document.querySelector('[data-testid="message-rest"]') !== null };`);
  await waitUntil(async () => (await state()).text.includes('Paragraph 300 of'), { what: 'the end of the answer' });
  await waitUntil(async () => (await state()).atEnd, { what: 'the list scrolled to its end' });
  let s = await state();
  assert.equal(s.waiting, true, 'only the end of the answer is rendered');
  assert.equal(s.text.includes('Paragraph 1 of'), false);

  // Up 300 px at a time, as a wheel does: the first paragraph below the top of the view stays
  // where it was while the parts of the answer above it render.
  const STEP = `const done = arguments[0];
    const l = document.querySelector('[data-testid="message-list"]');
    l.scrollTop -= 300;
    requestAnimationFrame(() => {
      const lt = l.getBoundingClientRect().top;
      const p = [...l.querySelectorAll('p')].find((e) => e.getBoundingClientRect().top > lt + 5);
      const at = p.getBoundingClientRect().top - lt;
      setTimeout(() => requestAnimationFrame(() => done({ moved: p.getBoundingClientRect().top - lt - at, top: l.scrollTop })), 100);
    });`;
  for (let step = 0; step < 400 && s.top > 0; step++) {
    const r = await d.executeAsyncScript(STEP);
    assert.ok(Math.abs(r.moved) <= 2, `step ${step}: the view moved by ${r.moved} px`);
    s = { top: r.top };
  }
  await waitUntil(async () => (await state()).text.includes('Paragraph 1 of'), { what: 'the first paragraph' });
  s = await state();
  assert.equal(s.waiting, false);
  // Rendered in parts, not whole at once.
  assert.ok(s.parts >= 3, `${s.parts} parts`);
  // At the top the answer's first paragraph is what shows there, not a placeholder.
  const top = await d.executeScript(`const l = document.querySelector('[data-testid="message-list"]');
    const p = [...l.querySelectorAll('p')].find((e) => e.textContent.startsWith('Paragraph 1 of'));
    if (!p) return { found: false };
    const lr = l.getBoundingClientRect(), r = p.getBoundingClientRect();
    const el = document.elementFromPoint(r.left + Math.min(20, r.width / 2), (r.top + r.bottom) / 2);
    return { found: true, inView: r.top >= lr.top && r.bottom <= lr.bottom, atCentre: !!el && p.contains(el) };`);
  assert.deepEqual(top, { found: true, inView: true, atCentre: true });
  screenshot(app, 'long-answer-top');
});
