// Sign-in limits in the real program against a real vexal-backend whose limits
// are set low: wrong passwords lock one account at this address (its right
// password included) while another account signs in here; guessing across
// accounts meets the much higher limit of the address; another address is
// never refused for what happened here. Every user of a local backend shares
// 127.0.0.1, so a lock of the whole address after one typo streak would shut
// the owner out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { By } from 'selenium-webdriver';
import { appPool, waitUntil } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { startBackend, BACKEND_HOST, BACKEND_PORT } from './lib/backend.mjs';
import { SignInScreen, Workbench, xpText } from './lib/pages.mjs';

const ACCOUNT_LIMIT = 3;
const ADDRESS_LIMIT = 8;
const INVALID = 'Invalid email or password.';
const LOCKED = 'Too many sign-in attempts. Try again in 10 minutes.';

let backend;
let ada;
let grace;
let lin;
const apps = appPool();

before(async () => {
  backend = await startBackend({
    args: [
      '--login-rate-limit',
      String(ACCOUNT_LIMIT),
      '--login-address-limit',
      String(ADDRESS_LIMIT),
      '--login-rate-window',
      '600',
    ],
  });
  ada = backend.addUser({ email: 'ada@example.com', password: 'correct horse battery' });
  grace = backend.addUser({ email: 'grace@example.com', password: 'another good one' });
  lin = backend.addUser({ email: 'lin@example.com', password: 'third account here' });
});

after(async () => {
  await apps.stopAll();
  await backend?.stop();
});

const loginRequests = () =>
  backend
    .log()
    .split('\n')
    .filter((l) => l.includes('POST /api/auth/login')).length;

/**
 * One attempt on the sign-in screen: the backend has answered it and the
 * screen is done with it. Gives the error line, or null once signed in.
 */
async function attempt(app, email, password) {
  const screen = new SignInScreen(app.driver);
  const before = loginRequests();
  await screen.signInWithPassword(email, password);
  await waitUntil(() => loginRequests() > before, { what: `the backend to answer the sign-in of ${email}` });
  const wb = new Workbench(app);
  return waitUntil(
    async () => {
      if (await wb.isShown()) return { signedIn: true };
      const busy = (await app.driver.findElements(xpText('Signing in…'))).length > 0;
      if (busy) return null;
      const errors = await app.driver.findElements(By.css('p.text-red-400'));
      return errors.length ? { error: await errors[0].getText() } : null;
    },
    { what: `the sign-in screen's answer for ${email}` },
  );
}

/** A sign-in straight to the backend from another loopback address (another machine). */
function signInFrom(localAddress, email, password) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ email, password, client: 'ide' });
    const req = http.request(
      {
        host: BACKEND_HOST,
        port: BACKEND_PORT,
        localAddress,
        method: 'POST',
        path: '/api/auth/login',
        headers: { 'Content-Type': 'application/json', 'x-vexal-client': 'ide', 'Content-Length': body.length },
      },
      (res) => {
        let text = '';
        res.on('data', (c) => {
          text += c;
        });
        res.on('end', () =>
          resolve({ status: res.statusCode, retryAfter: res.headers['retry-after'], body: JSON.parse(text) }),
        );
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

test('wrong passwords lock that account at this address, its right password too; another account signs in here, and elsewhere the account is not refused', async () => {
  const app = await apps.launch();
  // Each row: who signs in with what, and what the screen answers.
  const rows = [
    ...Array.from({ length: ACCOUNT_LIMIT }, (_, i) => [ada.email, `typo ${i}`, { error: INVALID }]),
    [ada.email, ada.password, { error: LOCKED }],
    [ada.email, 'typo again', { error: LOCKED }],
    [grace.email, grace.password, { signedIn: true }],
  ];
  for (const [i, [email, password, want]] of rows.entries()) {
    assert.deepEqual(await attempt(app, email, password), want, `row ${i}: ${email}`);
    if (want.error === LOCKED) screenshot(app, 'signin-locked');
  }
  await apps.stop(app);

  // The lock answers with how long it lasts; it holds for this address alone.
  const here = await signInFrom('127.0.0.1', ada.email, ada.password);
  assert.equal(here.status, 429);
  assert.equal(here.body.error, LOCKED);
  assert.ok(Number(here.retryAfter) > 0 && Number(here.retryAfter) <= 600, `Retry-After ${here.retryAfter}`);
  const elsewhere = await signInFrom('127.0.0.2', ada.email, ada.password);
  assert.equal(elsewhere.status, 200, JSON.stringify(elsewhere.body));
  assert.equal(elsewhere.body.user.email, ada.email);
});

test('guessing across accounts meets the address limit, which then refuses every account here and none elsewhere', async () => {
  const app = await apps.launch();
  // The first test's failures for ada count here too.
  const spent = ACCOUNT_LIMIT;
  for (let i = 0; i < ADDRESS_LIMIT - spent; i++) {
    assert.deepEqual(await attempt(app, `guess${i}@example.com`, 'password1'), { error: INVALID }, `guess ${i}`);
  }
  assert.deepEqual(await attempt(app, lin.email, lin.password), { error: LOCKED });
  assert.equal(await new Workbench(app).isShown(), false);
  await apps.stop(app);

  const elsewhere = await signInFrom('127.0.0.2', lin.email, lin.password);
  assert.equal(elsewhere.status, 200, JSON.stringify(elsewhere.body));
});
