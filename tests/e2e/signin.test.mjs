// Sign-in in the real program against a real vexal-backend: password and
// two-factor sign-in, the backend's refusal text, the session kept across a
// restart (with its token only in the protected native store), sign-out, the
// account views of the settings dialog (node choice with its latency, the
// backend's quota), and the browser sign-in through the backend's development
// identity provider, handed back to the running program by a second start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, Key } from 'selenium-webdriver';
import { appPool, PORTS, waitUntil } from './lib/app.mjs';
import { startBackend, totpCode, BACKEND_ORIGIN } from './lib/backend.mjs';
import { Sidebar } from './lib/chat.mjs';
import { SettingsView, SignInScreen, Workbench, xpText } from './lib/pages.mjs';

const SESSION_MIRROR_KEY = 'vexal_ide_session';
const PKCE_VERIFIER_KEY = 'vexal_ide_oauth_pkce_verifier';
const BROWSER_STANDIN = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', 'browser-standin.sh');

let backend;
let plain;
let guarded;
let relay;
const apps = appPool();

// A second node: a relay on a port the page's security policy admits, which
// records each request's path and Origin header and passes it on to the
// backend. It shows where the page sends its calls and what origin WebKit
// names for the program's page.
const RELAY_ORIGIN = `http://127.0.0.1:${PORTS.devServer}`;
async function startRelay() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ method: req.method, path: req.url, origin: req.headers.origin });
    const headers = { ...req.headers, host: `127.0.0.1:${new URL(BACKEND_ORIGIN).port}` };
    const up = http.request(`${BACKEND_ORIGIN}${req.url}`, { method: req.method, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on('error', () => {
      res.writeHead(502);
      res.end();
    });
    req.pipe(up);
  });
  const ok = await new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(PORTS.devServer, '127.0.0.1', () => resolve(true));
  });
  return ok ? { seen, close: () => new Promise((r) => server.close(r)) } : null;
}

before(async () => {
  relay = await startRelay();
  backend = await startBackend({
    nodes: [
      { id: 'local', url: BACKEND_ORIGIN, region: 'na', label: 'This server' },
      // Without the relay (its port taken) the second node is this server again.
      { id: 'eu-1', url: relay ? RELAY_ORIGIN : BACKEND_ORIGIN, region: 'eu', label: 'Frankfurt Test Cluster' },
    ],
  });
  plain = backend.addUser({ email: 'ada@example.com', password: 'correct horse battery', plan: 'pro' });
  guarded = backend.addUser({ email: 'grace@example.com', password: 'two factor please', twoFactor: true });
});

after(async () => {
  await apps.stopAll();
  await backend?.stop();
  await relay?.close();
});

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

test('the page origin WebKit sends is the one the backend admits by default', async (t) => {
  if (!relay) return t.skip(`port ${PORTS.devServer} is taken`);
  const app = await apps.launch();
  try {
    const d = app.driver;
    await new SignInScreen(d).waitUntilShown();
    relay.seen.length = 0;
    // Through the relay, with a request that needs a preflight, as the page's own calls do.
    const health = await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       fetch(arguments[0] + '/api/health', { headers: { 'Content-Type': 'application/json' } })
         .then((r) => r.json()).then(done, (e) => done({ error: String(e) }));`,
      RELAY_ORIGIN,
    );
    assert.equal(health.node, backend.nodeId, JSON.stringify(relay.seen));
    assert.deepEqual(
      relay.seen.map((r) => r.method),
      ['OPTIONS', 'GET'],
    );
    assert.deepEqual([...new Set(relay.seen.map((r) => r.origin))], ['vexal://localhost']);
  } finally {
    await apps.stop(app);
  }
});

test('password sign-in: a wrong password shows the backend text; the right one reaches the workbench, survives a restart, and the token stays native', async () => {
  let app = await apps.launch();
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

  await new SignInScreen(d).signInWithPassword(plain.email, 'not the password');
  assert.equal(await new SignInScreen(d).errorLine(), refusal);
  assert.equal(await new Workbench(app).isShown(), false);

  await new SignInScreen(d).signInWithPassword(plain.email, plain.password);
  await new Workbench(app).waitUntilShown();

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
  await apps.stop(app, { keepHome: true });
  app = await apps.launch({ dirs: app.dirs });
  d = app.driver;
  await new Workbench(app).waitUntilShown();
  assert.equal(await new SignInScreen(d).isShown(), false);
  assert.equal((await nativeSession(app)).token, stored.token);

  // Sign-out from the sidebar: the native session goes, and the next start asks to sign in.
  await new Sidebar(d).signOut();
  await new SignInScreen(d).waitUntilShown();
  assert.equal(await nativeSession(app), null);
  assert.equal(fs.existsSync(file), false);
  await apps.stop(app, { keepHome: true });
  app = await apps.launch({ dirs: app.dirs });
  await new SignInScreen(app.driver).waitUntilShown();
  await apps.stop(app);
});

test('two-factor sign-in with an authenticator code', async () => {
  const app = await apps.launch();
  const d = app.driver;
  await new SignInScreen(d).signInWithPassword(guarded.email, guarded.password);
  await waitUntil(async () => (await d.findElements(xpText('Two-factor authentication'))).length > 0, {
    what: 'the two-factor step',
  });
  // A wrong code is refused with the backend's text and the step stays.
  await new SignInScreen(d).type(
    'input[placeholder="123456 or backup code"]',
    '000000' === totpCode(guarded.secret) ? '111111' : '000000',
  );
  await d.findElement(xpText('Verify')).click();
  const refusal = await new SignInScreen(d).errorLine();
  assert.ok(refusal.length > 0);
  assert.equal(await new Workbench(app).isShown(), false);

  // Enter in the field submits, as the button does; a second Enter while the
  // request runs sends nothing more.
  const attempts = () =>
    backend
      .log()
      .split('\n')
      .filter((l) => l.includes('POST /api/auth/2fa/login')).length;
  const before = attempts();
  await new SignInScreen(d).type(
    'input[placeholder="123456 or backup code"]',
    totpCode(guarded.secret) + Key.ENTER + Key.ENTER,
  );
  await new Workbench(app).waitUntilShown();
  assert.equal((await nativeSession(app)).user.email, guarded.email);
  assert.equal(attempts() - before, 1, backend.log());
  await apps.stop(app);
});

test('settings: choosing a node shows its latency and is used; the usage view shows the backend quota', async () => {
  // Some use of the account first, so the quota is not all zeros.
  const token = backend.issueToken(plain.email);
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  const created = await (
    await fetch(`${BACKEND_ORIGIN}/ide/v1/sessions`, { method: 'POST', headers, body: '{}' })
  ).json();
  const chat = await fetch(`${BACKEND_ORIGIN}/ide/v1/sessions/${created.session.id}/chat`, {
    method: 'POST',
    headers: { ...headers, Accept: 'text/event-stream' },
    body: JSON.stringify({ messages: [{ role: 'user', content: 'hello there' }] }),
  });
  await chat.text();
  const { quota } = await (await fetch(`${BACKEND_ORIGIN}/ide/v1/quota`, { headers })).json();
  assert.ok(quota.fiveHour.used > 0, JSON.stringify(quota));
  assert.ok(quota.fiveHour.limit >= 1000, 'a limit with a thousands group');

  // Under the C locale (no grouping of its own) numbers are still grouped, as English.
  const app = await apps.launch({ env: { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' } });
  const d = app.driver;
  await new SignInScreen(d).signInWithPassword(plain.email, plain.password);
  await new Workbench(app).waitUntilShown();

  // The account as the sign-in answer described it.
  const settings = new SettingsView(d);
  await settings.openOn('General');
  // innerText: the driver's own text reading leaves out the one-line (truncating) e-mail.
  const general = await d.executeScript(`return document.querySelector('[role="dialog"]').innerText;`);
  for (const text of [plain.email, 'Signed in via Vexal Cloud', 'Pro Tier', 'Manage Account']) {
    assert.ok(general.includes(text), `${text} in ${general}`);
  }
  assert.ok(!general.includes('Upgrade'), 'no upgrade offer for a pro account');

  await settings.chooseTab('Server & Regions');
  const card = By.xpath(`//*[@role="button"][.//*[normalize-space(text())="Frankfurt Test Cluster"]]`);
  await waitUntil(async () => (await d.findElements(card)).length > 0, { what: 'the node list' });
  await d.findElement(card).click();
  const active = await d.findElement(xpText('Active Connection')).findElement(By.xpath('..'));
  await waitUntil(async () => (await active.getText()).includes('Frankfurt Test Cluster'), { what: 'the active node' });
  const chosen = relay ? RELAY_ORIGIN : BACKEND_ORIGIN;
  assert.equal(await d.executeScript(`return localStorage.getItem('vexal_selected_backend_url');`), chosen);
  // The title bar's chip names the chosen node at once, with the settings still open.
  await waitUntil(
    async () =>
      (
        await d.executeScript(`return document.querySelector('[title="Active Backend Region"]')?.textContent ?? '';`)
      ).includes('Frankfurt Test Cluster'),
    { what: "the title bar's chip to name the chosen node" },
  );
  if (relay) relay.seen.length = 0;
  await d.findElement(card).findElement(By.css('button[aria-label="Ping server"]')).click();
  const latency = await waitUntil(
    async () => {
      const m = /(\d+)ms/.exec(await d.findElement(card).getText());
      return m ? Number(m[1]) : null;
    },
    { what: 'the node latency' },
  );
  assert.ok(latency >= 0 && latency < 6000, `latency ${latency}`);

  await settings.chooseTab('Usage & Limits');
  await waitUntil(async () => (await d.findElements(By.css('[data-window]'))).length === 2, {
    what: 'the quota cards',
  });
  const texts = await Promise.all((await d.findElements(By.css('[data-window]'))).map((e) => e.getText()));
  const local = (n) => n.toLocaleString('en-US');
  const usedText = (n) => `Used: ${local(n)} tokens`;
  const fiveUsed = await usedText(quota.fiveHour.used);
  await waitUntil(
    async () => {
      const t = await Promise.all((await d.findElements(By.css('[data-window]'))).map((e) => e.getText()));
      return t[0].includes(fiveUsed) ? t : null;
    },
    { what: `the five-hour card to show ${quota.fiveHour.used} used (${texts.join(' | ')})` },
  );
  const cards = await Promise.all((await d.findElements(By.css('[data-window]'))).map((e) => e.getText()));
  assert.ok(cards[0].includes(`Limit: ${local(quota.fiveHour.limit)} tokens`), cards[0]);
  assert.ok(cards[1].includes(await usedText(quota.weekly.used)), cards[1]);
  assert.ok(cards[1].includes(`Limit: ${local(quota.weekly.limit)} tokens`), cards[1]);
  assert.ok((await d.findElement(By.css('[role="dialog"]')).getText()).includes(`${quota.planLabel} Plan`));
  // The ping and the page's later backend calls went to the chosen node.
  if (relay) {
    const paths = relay.seen.filter((r) => r.method !== 'OPTIONS').map((r) => r.path);
    assert.ok(paths.includes('/api/health'), JSON.stringify(paths));
    assert.ok(paths.includes('/ide/v1/quota'), JSON.stringify(paths));
  }
  await apps.stop(app);
});

// The system browser of the program is the stand-in: a desktop entry that
// handles http(s) addresses, made the default in the temporary XDG folders.
function useStandinBrowser(dirs) {
  const apps = path.join(dirs.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, 'vexal-e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=${BROWSER_STANDIN} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n',
  );
  fs.writeFileSync(
    path.join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=vexal-e2e-browser.desktop\nx-scheme-handler/https=vexal-e2e-browser.desktop\n',
  );
}

const base64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

// Runs the stand-in outside the program: an authorization made here, with a
// challenge of the test's own, gives a callback link for a program that never
// asked for it.
function callbackLinkFor(email) {
  const dir = fs.mkdtempSync(path.join(backend.dir, 'browser-'));
  const verifier = crypto.randomBytes(32).toString('hex');
  const params = new URLSearchParams({
    client_id: 'vexal-dev-client',
    redirect_uri: `${BACKEND_ORIGIN}/api/auth/google/callback`,
    response_type: 'code',
    scope: 'openid email profile',
    state: `login_ide.${base64url(crypto.createHash('sha256').update(verifier).digest())}`,
  });
  execFileSync(BROWSER_STANDIN, [`${BACKEND_ORIGIN}/dev/oauth/authorize?${params}`], {
    env: { ...process.env, VEXAL_E2E_STATE: dir, VEXAL_E2E_BROWSER_EMAIL: email },
  });
  return fs.readFileSync(path.join(dir, 'browser-link'), 'utf8').trim();
}

test('browser sign-in: the page opens the provider in the system browser with a PKCE challenge of the verifier it keeps', async () => {
  const app = await apps.launch({ prepare: useStandinBrowser, env: { VEXAL_E2E_BROWSER_EMAIL: plain.email } });
  const d = app.driver;
  await new SignInScreen(d).waitUntilShown();
  await d.findElement(xpText('Continue with Google')).click();
  const stateDir = path.join(app.home, '.e2e');
  const link = await waitUntil(
    () => {
      try {
        return fs.readFileSync(path.join(stateDir, 'browser-link'), 'utf8').trim();
      } catch {
        return null;
      }
    },
    { what: `the stand-in browser (stderr: ${app.stderr().slice(-1000)})` },
  );
  const opened = new URL(fs.readFileSync(path.join(stateDir, 'browser-url'), 'utf8').trim());
  assert.equal(`${opened.origin}${opened.pathname}`, `${BACKEND_ORIGIN}/dev/oauth/authorize`);
  assert.equal(opened.searchParams.get('client_id'), 'vexal-dev-client');
  assert.equal(opened.searchParams.get('redirect_uri'), `${BACKEND_ORIGIN}/api/auth/google/callback`);
  assert.equal(opened.searchParams.get('response_type'), 'code');
  const verifier = await d.executeScript('return sessionStorage.getItem(arguments[0]);', PKCE_VERIFIER_KEY);
  assert.match(verifier, /^[0-9a-f]{64}$/);
  assert.equal(
    opened.searchParams.get('state'),
    `login_ide.${base64url(crypto.createHash('sha256').update(verifier).digest())}`,
  );
  assert.match(link, /^vexalide:\/\/auth\/callback\?code=[^&]+/);

  // The backend's callback bound the code to that challenge: only the page's
  // verifier turns it into a session for the chosen account.
  const code = new URL(link.replace('vexalide://', 'https://x/')).searchParams.get('code');
  const exchange = await fetch(`${BACKEND_ORIGIN}/api/auth/desktop-exchange`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ code, verifier }),
  });
  const body = await exchange.json();
  assert.equal(exchange.status, 200, JSON.stringify(body));
  assert.equal(body.user.email, plain.email);
  await apps.stop(app);
});

test('browser sign-in: a callback link the program did not ask for is refused, and a cancelled one shows its error', async () => {
  // Started with the link, as the desktop starts the program for it: the page
  // has no verifier for it, so the exchange must fail and nothing is stored.
  for (const [email, expected] of [
    [plain.email, 'This sign-in link is invalid or has expired. Try again.'],
    ['deny', 'Google sign-in was cancelled.'],
  ]) {
    const link = callbackLinkFor(email);
    assert.match(
      link,
      email === 'deny' ? /^vexalide:\/\/auth\/callback\?error=/ : /^vexalide:\/\/auth\/callback\?code=/,
    );
    const app = await apps.launch({ args: [link] });
    const d = app.driver;
    await new SignInScreen(d).waitUntilShown();
    const shown = await new SignInScreen(d).errorLine();
    assert.equal(shown, expected);
    assert.equal(await new Workbench(app).isShown(), false);
    assert.equal(await nativeSession(app), null);
    await apps.stop(app);
  }
});

test('browser sign-in end to end: the second start hands the link to the running program, which finishes the sign-in', async () => {
  const app = await apps.launch({ prepare: useStandinBrowser, env: { VEXAL_E2E_BROWSER_HANDOVER: '1' } });
  const d = app.driver;
  const stateDir = path.join(app.home, '.e2e');
  const secondExit = () =>
    waitUntil(
      () => {
        try {
          const code = fs.readFileSync(path.join(stateDir, 'second-exit'), 'utf8').trim();
          fs.rmSync(path.join(stateDir, 'second-exit'));
          return { code };
        } catch {
          return null;
        }
      },
      { what: `the second start to end (stderr: ${app.stderr().slice(-1000)})` },
    );
  await new SignInScreen(d).waitUntilShown();

  // Cancelled in the browser: the running program shows why.
  fs.writeFileSync(path.join(stateDir, 'browser-email'), 'deny');
  await d.findElement(xpText('Continue with Google')).click();
  assert.equal((await secondExit()).code, '0');
  assert.equal(await new SignInScreen(d).errorLine(), 'Google sign-in was cancelled.');

  // A link whose code was bound to another verifier, handed over while this
  // program waits with its own: the backend's PKCE check refuses it.
  assert.match(
    await d.executeScript('return sessionStorage.getItem(arguments[0]);', PKCE_VERIFIER_KEY),
    /^[0-9a-f]{64}$/,
  );
  const foreign = await app.startAgain([callbackLinkFor(plain.email)]);
  assert.equal(foreign.code, 0, foreign.stderr);
  await waitUntil(
    async () => (await new SignInScreen(d).errorLine()) === 'This sign-in link is invalid or has expired. Try again.',
    {
      what: 'the refusal of a foreign link',
    },
  );
  assert.equal(await nativeSession(app), null);

  // Then an account is chosen: the link reaches the first program, whose
  // verifier passes the backend's check, and the workbench opens.
  fs.writeFileSync(path.join(stateDir, 'browser-email'), plain.email);
  await d.findElement(xpText('Continue with Google')).click();
  assert.equal((await secondExit()).code, '0');
  await new Workbench(app).waitUntilShown();
  const stored = await nativeSession(app);
  assert.equal(stored.user.email, plain.email);
  assert.equal(await d.executeScript('return sessionStorage.getItem(arguments[0]);', PKCE_VERIFIER_KEY), null);
  await apps.stop(app);
});
