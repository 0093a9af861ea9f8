// The program's account links lead somewhere: "No account? Create one →",
// "Manage Account" and "Upgrade" open the web origin's /register, /settings
// and /upgrade in the system browser, and the local backend answers them. The
// stand-in browser records each address; the test then uses the page as a
// browser would (its cookies, its forms).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { appPool, waitUntil } from './lib/app.mjs';
import { BACKEND_ORIGIN, startBackend } from './lib/backend.mjs';
import { SettingsView, SignInScreen, Workbench, xpText } from './lib/pages.mjs';

const pool = appPool();
let backend;

before(async () => {
  backend = await startBackend();
});

after(async () => {
  await pool.stopAll();
  await backend?.stop();
});

/** A browser's visit of the backend's pages: it keeps their cookies and posts their forms. */
function browserSession() {
  const jar = new Map();
  const keep = (res) => {
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(';');
      const name = pair.slice(0, pair.indexOf('='));
      if (/Max-Age=0/.test(c)) jar.delete(name);
      else jar.set(name, pair.slice(pair.indexOf('=') + 1));
    }
    return res;
  };
  const cookie = () => [...jar].map(([k, v]) => `${k}=${v}`).join('; ');
  return {
    async get(url) {
      const res = keep(await fetch(url, { headers: { cookie: cookie() }, redirect: 'manual' }));
      return { status: res.status, text: await res.text() };
    },
    /** Posts a form of the page with its token, as the browser would send it. */
    async post(url, fields) {
      const body = new URLSearchParams({ form: jar.get('vexal_form') ?? '', ...fields });
      const res = keep(
        await fetch(url, {
          method: 'POST',
          headers: { cookie: cookie(), origin: BACKEND_ORIGIN, 'content-type': 'application/x-www-form-urlencoded' },
          body,
          redirect: 'manual',
        }),
      );
      return { status: res.status, location: res.headers.get('location'), text: await res.text() };
    },
  };
}

async function apiLogin(email, password) {
  const res = await fetch(`${BACKEND_ORIGIN}/api/auth/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ email, password }),
  });
  return res.status;
}

test('the account links open pages that answer: create an account, manage it (a new password), upgrade', async () => {
  const user = backend.addUser({ email: 'lee@example.com', password: 'links pass phrase', plan: 'free' });
  const app = await pool.launch({ browser: true });
  const d = app.driver;
  const signIn = new SignInScreen(d);
  await signIn.waitUntilShown();

  // Sign-in screen: "No account? Create one →".
  await d.findElement(xpText('No account? Create one →')).click();
  await waitUntil(() => app.opened().length === 1, { what: 'the browser to be asked for /register' });
  assert.equal(app.opened()[0], `${BACKEND_ORIGIN}/register`);
  const register = await browserSession().get(app.opened()[0]);
  assert.equal(register.status, 200);
  assert.match(register.text, /made by its administrator/);
  assert.match(register.text, /vexal-backend user add --email/);

  await signIn.signInWithPassword(user.email, 'links pass phrase');
  await new Workbench(app).waitUntilShown();
  const settings = new SettingsView(d);
  await settings.openOn('General');

  // "Manage Account": sign in on the page and set a new password there.
  await d.findElement(xpText('Manage Account')).click();
  await waitUntil(() => app.opened().length === 2, { what: 'the browser to be asked for /settings' });
  assert.equal(app.opened()[1], `${BACKEND_ORIGIN}/settings`);
  const browser = browserSession();
  const form = await browser.get(app.opened()[1]);
  assert.equal(form.status, 200);
  assert.match(form.text, /action="\/settings\/sign-in"/);
  const signedIn = await browser.post(`${BACKEND_ORIGIN}/settings/sign-in`, {
    email: user.email,
    password: 'links pass phrase',
  });
  assert.equal(signedIn.status, 303);
  assert.match((await browser.get(`${BACKEND_ORIGIN}/settings`)).text, /Signed in as <b>lee@example\.com<\/b>/);
  const changed = await browser.post(`${BACKEND_ORIGIN}/settings/password`, {
    current: 'links pass phrase',
    password: 'a newer pass phrase',
    repeat: 'a newer pass phrase',
  });
  assert.equal(changed.status, 200);
  assert.match(changed.text, /Your password was changed\./);
  assert.equal(await apiLogin(user.email, 'a newer pass phrase'), 200);
  assert.equal(await apiLogin(user.email, 'links pass phrase'), 401);

  // "Upgrade" (a free account is offered it): the plans and how one is changed.
  await d.findElement(xpText('Upgrade')).click();
  await waitUntil(() => app.opened().length === 3, { what: 'the browser to be asked for /upgrade' });
  assert.equal(app.opened()[2], `${BACKEND_ORIGIN}/upgrade`);
  const upgrade = await browser.get(app.opened()[2]);
  assert.equal(upgrade.status, 200);
  assert.match(upgrade.text, /Your plan: <b>Free<\/b>/);
  assert.match(upgrade.text, /vexal-backend user set-plan --email/);
  await pool.stop(app);
});
