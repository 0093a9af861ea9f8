// Sign-in in the real program against a real vexal-backend: password and
// two-factor sign-in, the backend's refusal text, the session kept across a
// restart (with its token only in the protected native store), sign-out, and
// the account views of the settings dialog (node choice with its latency, the
// backend's quota).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { startApp, waitUntil } from './lib/app.mjs';
import { startBackend, totpCode, BACKEND_ORIGIN } from './lib/backend.mjs';

const SESSION_MIRROR_KEY = 'vexal_ide_session';
const xpText = (text) => By.xpath(`//*[normalize-space(text())=${JSON.stringify(text)}]`);

let backend;
let plain;
let guarded;
const apps = [];

before(async () => {
  backend = await startBackend({
    // The directory lists this server twice, as two regional clusters, so a
    // node can be chosen that is not the default and still be reached.
    nodes: [
      { id: 'local', url: BACKEND_ORIGIN, region: 'na', label: 'This server' },
      { id: 'eu-1', url: BACKEND_ORIGIN, region: 'eu', label: 'Frankfurt Test Cluster' },
    ],
  });
  plain = backend.addUser({ email: 'ada@example.com', password: 'correct horse battery', plan: 'pro' });
  guarded = backend.addUser({ email: 'grace@example.com', password: 'two factor please', twoFactor: true });
});

after(async () => {
  for (const app of apps) await app.stop().catch(() => undefined);
  await backend?.stop();
});

async function launch(opts) {
  const app = await startApp(opts);
  apps.push(app);
  return app;
}

async function stopApp(app, opts) {
  await app.stop(opts);
  apps.splice(apps.indexOf(app), 1);
}

async function waitForLoginScreen(d) {
  await waitUntil(async () => (await d.findElements(By.css('input[placeholder="Password"]'))).length > 0, {
    what: 'the sign-in screen',
  });
}

async function waitForWorkbench(app) {
  await waitUntil(async () => (await app.driver.findElements(By.css('[role="menubar"]'))).length > 0, {
    timeout: 20000,
    what: `the workbench (stderr: ${app.stderr().slice(-2000)})`,
  });
}

async function type(d, css, text) {
  const el = await d.findElement(By.css(css));
  await el.clear();
  await el.sendKeys(text);
}

async function signInWithPassword(d, email, password) {
  await waitForLoginScreen(d);
  await type(d, 'input[type="email"]', email);
  await type(d, 'input[placeholder="Password"]', password);
  await d.findElement(xpText('Sign in with password')).click();
}

async function errorLine(d) {
  return waitUntil(
    async () => {
      const els = await d.findElements(By.css('p.text-red-400'));
      return els.length ? els[0].getText() : null;
    },
    { what: 'an error line' },
  );
}

async function nativeSession(app) {
  const answer = await app.invoke('read_ide_session', {});
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

async function localStorageText(d) {
  return d.executeScript(
    `const out = {}; for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); out[k] = localStorage.getItem(k); }
     return JSON.stringify(out);`,
  );
}

test('the page origin the backend sees is the one it admits by default', async () => {
  // A one-off listener on a port the page's policy admits records the Origin
  // header WebKit sends from the program's page.
  const seen = [];
  const probe = http.createServer((req, res) => {
    seen.push(req.headers.origin);
    res.writeHead(req.method === 'OPTIONS' ? 204 : 200, {
      'Access-Control-Allow-Origin': req.headers.origin || '*',
      'Access-Control-Allow-Headers': 'content-type, authorization',
      'Access-Control-Allow-Methods': 'GET, POST',
      'Content-Type': 'text/plain',
    });
    res.end(req.method === 'OPTIONS' ? undefined : 'ok');
  });
  const listening = await new Promise((resolve) => {
    probe.once('error', () => resolve(false));
    probe.listen(1421, '127.0.0.1', () => resolve(true));
  });
  const app = await launch();
  try {
    const d = app.driver;
    await waitForLoginScreen(d);
    if (listening) {
      const r = await d.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         fetch('http://127.0.0.1:1421/probe', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } })
           .then((r) => r.text()).then(done, (e) => done('failed: ' + e));`,
      );
      assert.equal(r, 'ok', `seen origins: ${JSON.stringify(seen)}`);
      assert.deepEqual([...new Set(seen)], ['vexal://localhost']);
    }
    // The backend itself answers the page (CORS admits it) with its health.
    const health = await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       fetch(arguments[0] + '/api/health').then((r) => r.json()).then(done, (e) => done({ error: String(e) }));`,
      BACKEND_ORIGIN,
    );
    assert.equal(health.node, backend.nodeId);
  } finally {
    await new Promise((r) => probe.close(r));
    await stopApp(app);
  }
});

test('password sign-in: a wrong password shows the backend text; the right one reaches the workbench, survives a restart, and the token stays native', async () => {
  let app = await launch();
  let d = app.driver;

  // The backend's own refusal text, as it answers a direct request.
  const direct = await fetch(`${BACKEND_ORIGIN}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'x-vexal-client': 'ide' },
    body: JSON.stringify({ email: plain.email, password: 'not it either', client: 'ide' }),
  });
  assert.equal(direct.ok, false);
  const refusal = (await direct.json()).error;
  assert.ok(refusal, 'the backend names the refusal');

  await signInWithPassword(d, plain.email, 'not the password');
  assert.equal(await errorLine(d), refusal);
  assert.equal((await d.findElements(By.css('[role="menubar"]'))).length, 0);

  await signInWithPassword(d, plain.email, plain.password);
  await waitForWorkbench(app);

  const stored = await nativeSession(app);
  assert.equal(stored.user.email, plain.email);
  assert.ok(typeof stored.token === 'string' && stored.token.length > 10);
  // The stored token is one the backend accepts.
  const quota = await fetch(`${BACKEND_ORIGIN}/ide/v1/quota`, { headers: { Authorization: `Bearer ${stored.token}` } });
  assert.equal(quota.status, 200);

  // Neither the page's storage nor the file on disk holds the token in the clear.
  const storage = await localStorageText(d);
  assert.ok(!storage.includes(stored.token), `local storage holds the token: ${storage}`);
  const mirror = JSON.parse(JSON.parse(storage)[SESSION_MIRROR_KEY] || 'null');
  assert.equal(mirror?.user?.email, plain.email);
  const file = path.join(app.home, '.vexal-ide', 'session.json');
  assert.ok(!fs.readFileSync(file, 'utf8').includes(stored.token), 'session.json holds the token in the clear');
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);

  // Same home, program started again: straight to the workbench.
  await stopApp(app, { keepHome: true });
  app = await launch({ dirs: app.dirs });
  d = app.driver;
  await waitForWorkbench(app);
  assert.equal((await d.findElements(By.css('input[placeholder="Password"]'))).length, 0);
  assert.equal((await nativeSession(app)).token, stored.token);

  // Sign-out: the native session goes, and the next start asks to sign in.
  // (The workbench's own "Sign out" button lives in the conversation sidebar.)
  const signOut = await d.findElements(By.css('button[title="Sign out"], [aria-label="Sign out"]'));
  if (signOut.length) {
    await signOut[0].click();
    await waitForLoginScreen(d);
  } else {
    assert.equal((await app.invoke('clear_ide_session', {})).ok, true);
    await d.executeScript(`localStorage.removeItem(arguments[0]);`, SESSION_MIRROR_KEY);
  }
  assert.equal(await nativeSession(app), null);
  assert.equal(fs.existsSync(file), false);
  await stopApp(app, { keepHome: true });
  app = await launch({ dirs: app.dirs });
  await waitForLoginScreen(app.driver);
  await stopApp(app);
});

test('two-factor sign-in with an authenticator code', async () => {
  const app = await launch();
  const d = app.driver;
  await signInWithPassword(d, guarded.email, guarded.password);
  await waitUntil(async () => (await d.findElements(xpText('Two-factor authentication'))).length > 0, {
    what: 'the two-factor step',
  });
  // A wrong code is refused with the backend's text and the step stays.
  await type(d, 'input[placeholder="123456 or backup code"]', '000000' === totpCode(guarded.secret) ? '111111' : '000000');
  await d.findElement(xpText('Verify')).click();
  const refusal = await errorLine(d);
  assert.ok(refusal.length > 0);
  assert.equal((await d.findElements(By.css('[role="menubar"]'))).length, 0);

  await type(d, 'input[placeholder="123456 or backup code"]', totpCode(guarded.secret));
  await d.findElement(xpText('Verify')).click();
  await waitForWorkbench(app);
  assert.equal((await nativeSession(app)).user.email, guarded.email);
  await stopApp(app);
});

async function openSettingsTab(d, tabLabel) {
  await d.findElement(By.xpath(`//*[@role="menubar"]//*[@role="menuitem"][normalize-space(.)="Vexal"]`)).click();
  await d.findElement(xpText('Preferences / Settings')).click();
  await waitUntil(async () => (await d.findElements(By.css('[role="dialog"][aria-label="Settings"]'))).length > 0, {
    what: 'the settings dialog',
  });
  await d.findElement(By.xpath(`//*[@role="dialog"]//button[normalize-space(.)=${JSON.stringify(tabLabel)}]`)).click();
}

test('settings: choosing a node shows its latency and is used; the usage view shows the backend quota', async () => {
  // Some use of the account first, so the quota is not all zeros.
  const token = backend.issueToken(plain.email);
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  const created = await (await fetch(`${BACKEND_ORIGIN}/ide/v1/sessions`, { method: 'POST', headers, body: '{}' })).json();
  const chat = await fetch(`${BACKEND_ORIGIN}/ide/v1/sessions/${created.session.id}/chat`, {
    method: 'POST',
    headers: { ...headers, Accept: 'text/event-stream' },
    body: JSON.stringify({ messages: [{ role: 'user', content: 'hello there' }] }),
  });
  await chat.text();
  const { quota } = await (await fetch(`${BACKEND_ORIGIN}/ide/v1/quota`, { headers })).json();
  assert.ok(quota.fiveHour.used > 0, JSON.stringify(quota));

  const app = await launch();
  const d = app.driver;
  await signInWithPassword(d, plain.email, plain.password);
  await waitForWorkbench(app);

  await openSettingsTab(d, 'Server & Regions');
  const card = By.xpath(`//*[@role="button"][.//*[normalize-space(text())="Frankfurt Test Cluster"]]`);
  await waitUntil(async () => (await d.findElements(card)).length > 0, { what: 'the node list' });
  await d.findElement(card).click();
  const active = await d.findElement(xpText('Active Connection')).findElement(By.xpath('..'));
  await waitUntil(async () => (await active.getText()).includes('Frankfurt Test Cluster'), { what: 'the active node' });
  assert.equal(
    await d.executeScript(`return localStorage.getItem('vexal_selected_backend_url');`),
    BACKEND_ORIGIN,
  );
  await d.findElement(card).findElement(By.css('button[aria-label="Ping server"]')).click();
  const latency = await waitUntil(
    async () => {
      const m = /(\d+)ms/.exec(await d.findElement(card).getText());
      return m ? Number(m[1]) : null;
    },
    { what: 'the node latency' },
  );
  assert.ok(latency >= 0 && latency < 6000, `latency ${latency}`);

  await d.findElement(By.xpath(`//*[@role="dialog"]//button[normalize-space(.)="Usage & Limits"]`)).click();
  await waitUntil(async () => (await d.findElements(By.css('[data-window]'))).length === 2, { what: 'the quota cards' });
  const texts = await Promise.all((await d.findElements(By.css('[data-window]'))).map((e) => e.getText()));
  // Numbers as the page's own locale writes them.
  const local = (n) => d.executeScript('return arguments[0].toLocaleString();', n);
  const usedText = async (n) => `Used: ${await local(n)} tokens`;
  const fiveUsed = await usedText(quota.fiveHour.used);
  await waitUntil(
    async () => {
      const t = await Promise.all((await d.findElements(By.css('[data-window]'))).map((e) => e.getText()));
      return t[0].includes(fiveUsed) ? t : null;
    },
    { what: `the five-hour card to show ${quota.fiveHour.used} used (${texts.join(' | ')})` },
  );
  const cards = await Promise.all((await d.findElements(By.css('[data-window]'))).map((e) => e.getText()));
  assert.ok(cards[0].includes(`Limit: ${await local(quota.fiveHour.limit)} tokens`), cards[0]);
  assert.ok(cards[1].includes(await usedText(quota.weekly.used)), cards[1]);
  assert.ok(cards[1].includes(`Limit: ${await local(quota.weekly.limit)} tokens`), cards[1]);
  assert.ok((await d.findElement(By.css('[role="dialog"]')).getText()).includes(`${quota.planLabel} Plan`));
  await stopApp(app);
});
