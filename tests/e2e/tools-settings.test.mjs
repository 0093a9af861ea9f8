// The settings' MCP Tools and Skills & Rules tabs in the real program, with
// the real bridge beside it and a real backend that records what each IDE
// session receives: a server added through the custom form brings its tools
// to the session, switching it off takes them away, removing it leaves no
// process; a skill imported from an address shows in the tab and in the title
// bar's menu, its switch changes the skills prompt, and uninstalling removes it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { Key } from 'selenium-webdriver';
import { appPool, repoRoot, waitUntil } from './lib/app.mjs';
import { startBackend } from './lib/backend.mjs';
import { screenshot } from './lib/artefacts.mjs';
import { chord, SettingsView, SignInScreen, Workbench } from './lib/pages.mjs';
import { ChatPanel } from './lib/chat.mjs';
import { McpToolsTab, SkillsTab } from './lib/settings-tabs.mjs';

const everything = path.join(
  repoRoot,
  'bridge/tests/servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js',
);

let backend;
let user;
let skillHost;
const apps = appPool();
let app;

/** What the backend keeps for the IDE session the page talked to last. */
function lastSession() {
  const out = execFileSync(
    'sqlite3',
    [
      '-readonly',
      '-json',
      backend.db,
      'SELECT tools_json, skills_prompt FROM ide_sessions ORDER BY updated_at DESC, rowid DESC LIMIT 1',
    ],
    { encoding: 'utf8' },
  ).trim();
  const row = out ? JSON.parse(out)[0] : null;
  return row && { tools: JSON.parse(row.tools_json).map((t) => t.name), skillsPrompt: row.skills_prompt ?? '' };
}

/** The processes whose command line names `file`. */
function processesRunning(file) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').includes(file)) found.push(Number(name));
    } catch {
      /* gone meanwhile */
    }
  }
  return found;
}

/**
 * An https server on the loopback address with a certificate made for this run,
 * standing in for the code host's raw-content service (which sends CORS too).
 * The program trusts that one certificate for that one host through the
 * driver's per-host certificate option; nothing in the program changes.
 */
async function startSkillHost(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-skills-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-days',
      '1',
      '-keyout',
      key,
      '-out',
      cert,
      '-subj',
      '/CN=127.0.0.1',
      '-addext',
      'subjectAltName=IP:127.0.0.1',
    ],
    { stdio: 'ignore' },
  );
  const requests = [];
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    requests.push(req.url);
    const body = files[req.url];
    res.writeHead(body === undefined ? 404 : 200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' });
    res.end(body ?? 'not found');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    origin: `https://127.0.0.1:${server.address().port}`,
    certificate: { host: '127.0.0.1', certificateFile: cert },
    requests,
    async close() {
      await new Promise((r) => server.close(r));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

const SKILL_TEXT = '# E2E Team Rules\n\nAlways name the file you changed.\n';
// 255 KiB of rules: alone it fits what a session takes (256 KiB of active skills), beside the built-ins it does not.
const HUGE_SKILL = `# Huge Rules\n${'Keep it short.\n'.repeat((255 * 1024) / 15)}`;

before(async () => {
  backend = await startBackend();
  user = backend.addUser({ email: 'mcp@example.com', password: 'tools pass phrase', plan: 'pro' });
  skillHost = await startSkillHost({ '/acme/team-rules/SKILL.md': SKILL_TEXT, '/acme/huge/SKILL.md': HUGE_SKILL });
  app = await apps.launch({ bridge: 'real', certificates: [skillHost.certificate] });
  await new SignInScreen(app.driver).signInWithPassword(user.email, user.password);
  await new Workbench(app).waitUntilShown();
  // The workbench opened a backend session with the bridge's tools and the built-in skills.
  await waitUntil(() => lastSession()?.tools.includes('read_file') && lastSession().skillsPrompt.includes('[SKILL: '), {
    what: 'the first backend session with tools and skills',
    timeout: 20000,
  });
});

after(async () => {
  await apps.stopAll();
  await skillHost?.close();
  await backend?.stop();
});

test('an MCP server added through the custom form brings its tools; off takes them away; removed, it leaves no process', async (t) => {
  if (!fs.existsSync(everything)) {
    t.skip('bridge/tests/servers has no node_modules (npm ci there)');
    return;
  }
  const d = app.driver;
  const settings = new SettingsView(d);
  const mcp = new McpToolsTab(d);
  await settings.openOn('MCP Tools');
  await mcp.waitUntilShown();
  assert.equal(await mcp.serverNames().then((n) => n.length), 0);

  await mcp.addCustomServer({ name: 'Everything', command: process.execPath, args: `${everything} stdio` });
  await mcp.waitForServer('Everything', 'Active');
  // The form is empty again for the next one.
  assert.equal(await mcp.fieldValue('Name (e.g. Custom Database)'), '');
  assert.equal(await mcp.fieldValue('npx'), 'npx');
  await waitUntil(() => lastSession().tools.includes('everything__echo'), {
    what: "the server's tools in the session",
  });
  const started = processesRunning(everything);
  assert.ok(started.length > 0, 'the bridge runs the server');
  await mcp.showServer('Everything');
  screenshot(app, 'mcp-tools-server-added');

  await mcp.switchServer('Everything', 'Disable server');
  await mcp.waitForServer('Everything', 'Disabled');
  await waitUntil(() => !lastSession().tools.some((n) => n.startsWith('everything__')), {
    what: "the server's tools to leave the session",
  });
  assert.ok(lastSession().tools.includes('read_file'), 'the built-in tools stay');
  await waitUntil(() => processesRunning(everything).length === 0, { what: 'the switched-off server to stop' });

  await mcp.switchServer('Everything', 'Enable server');
  await mcp.waitForServer('Everything', 'Active');
  await waitUntil(() => lastSession().tools.includes('everything__echo'), { what: 'the tools to come back' });
  await waitUntil(() => processesRunning(everything).length > 0, { what: 'the server to run again' });

  await mcp.removeServer('Everything');
  await waitUntil(async () => (await mcp.serverNames()).length === 0, { what: 'the row to go' });
  await waitUntil(() => processesRunning(everything).length === 0, { what: 'no server process left' });
  await waitUntil(() => !lastSession().tools.some((n) => n.startsWith('everything__')), {
    what: 'the tools to leave the session',
  });
});

test('a server the bridge cannot start is listed with the reason', async () => {
  const d = app.driver;
  const mcp = new McpToolsTab(d);
  await new SettingsView(d).openOn('MCP Tools');
  await mcp.addCustomServer({ name: 'Broken', command: process.execPath, args: '-e process.exit(3)' });
  await mcp.waitForServer('Broken', 'Active');
  const reason = await waitUntil(() => mcp.serverFailure('Broken'), { what: "the bridge's reason", timeout: 20000 });
  assert.equal(reason, 'the server exited with status 3');
  await mcp.showServer('Broken');
  screenshot(app, 'mcp-tools-server-failed');
  await mcp.removeServer('Broken');
  await waitUntil(async () => !(await mcp.serverNames()).includes('Broken'), { what: 'the row to go' });
});

test('a skill imported from an address shows in the tab and the Skills menu, switches the prompt, and uninstalls', async () => {
  const d = app.driver;
  const bar = new Workbench(app);
  const skills = new SkillsTab(d);
  await bar.chooseMenuItem('Skills', 'Manage Skills & Rules…');
  await skills.waitUntilShown();
  assert.equal(await skills.enabledChip(), '2 / 2 Enabled');

  // Enter in the empty field does nothing.
  await skills.field().sendKeys(Key.ENTER);
  assert.equal(await skills.cardNames().then((n) => n.length), 2);

  await skills.field().sendKeys(`${skillHost.origin}/acme/team-rules/SKILL.md`, Key.ENTER);
  await waitUntil(async () => (await skills.cardNames()).includes('E2E Team Rules'), { what: 'the imported skill' });
  assert.equal(await skills.enabledChip(), '3 / 3 Enabled');
  assert.equal(await skills.field().getAttribute('value'), '');
  assert.equal(
    await skills.linkText('E2E Team Rules'),
    `127.0.0.1:${new URL(skillHost.origin).port}/acme/team-rules/SKILL.md`,
  );
  const entry = '[SKILL: E2E Team Rules (e2e-team-rules)]\n# E2E Team Rules\n\nAlways name the file you changed.';
  await waitUntil(() => lastSession().skillsPrompt.includes(entry), { what: 'the skill in the session' });
  await bar.waitForSkillsMenuRows(['UI/UX Pro Max Active', 'Ponytail (Pragmatic) Active', 'E2E Team Rules Active']);
  screenshot(app, 'skills-imported');

  // Off on its card: dimmed, counted out, and out of the session's prompt; the menu says so.
  await skills.toggle('E2E Team Rules');
  await waitUntil(async () => (await skills.enabledChip()) === '2 / 3 Enabled', { what: 'the chip to count it out' });
  await waitUntil(() => !lastSession().skillsPrompt.includes('[SKILL: E2E Team Rules'), {
    what: 'the prompt without it',
  });
  assert.ok(lastSession().skillsPrompt.includes('[SKILL: Ponytail'), 'the built-ins stay');
  await bar.waitForSkillsMenuRows(['UI/UX Pro Max Active', 'Ponytail (Pragmatic) Active', 'E2E Team Rules']);

  // On again from its overlay; Escape closes the overlay first, then the settings.
  await skills.openRules('E2E Team Rules');
  assert.equal(await skills.overlayPrompt(), SKILL_TEXT);
  await skills.overlayButton('Enable Skill').click();
  await waitUntil(async () => (await skills.overlayText()).includes('✅ This skill is active in your chat context'), {
    what: 'the footer to follow',
  });
  await waitUntil(() => lastSession().skillsPrompt.includes(entry), { what: 'the skill back in the prompt' });
  screenshot(app, 'skills-overlay');
  await d.actions().sendKeys(Key.ESCAPE).perform();
  await waitUntil(async () => !(await skills.overlayShown()), { what: 'the overlay to close' });
  assert.equal(await new SettingsView(d).isShown(), true);

  await skills.uninstall('E2E Team Rules');
  await waitUntil(async () => !(await skills.cardNames()).includes('E2E Team Rules'), { what: 'the card to go' });
  assert.equal(await skills.enabledChip(), '2 / 2 Enabled');
  await waitUntil(() => !lastSession().skillsPrompt.includes('E2E Team Rules'), { what: 'the prompt without it' });
  await bar.waitForSkillsMenuRows(['UI/UX Pro Max Active', 'Ponytail (Pragmatic) Active']);

  await d.actions().sendKeys(Key.ESCAPE).perform();
  await waitUntil(async () => !(await new SettingsView(d).isShown()), { what: 'the settings to close' });
});

test('one limit on the active skills: checked at import and switch, and a refusal of the backend is shown in the chat', async () => {
  const d = app.driver;
  const bar = new Workbench(app);
  const skills = new SkillsTab(d);
  await bar.chooseMenuItem('Skills', 'Manage Skills & Rules…');
  await skills.waitUntilShown();
  const address = `${skillHost.origin}/acme/huge/SKILL.md`;

  // Beside the two built-ins it does not fit: not imported, and the tab says why.
  await skills.field().sendKeys(address, Key.ENTER);
  const error = await waitUntil(() => skills.installError(), { what: 'the install to be refused' });
  assert.match(
    error,
    /^Could not install skill: "Huge Rules" does not fit beside the active skills: together they would take 25\d\.\d KiB, more than the 256 KiB they may take\. Switch another skill off first\.$/,
  );
  assert.deepEqual(await skills.cardNames(), ['UI/UX Pro Max', 'Ponytail (Pragmatic Senior Coder)']);
  screenshot(app, 'skills-too-large');

  // With the built-ins off it goes in, and reaches the session whole.
  await skills.toggle('UI/UX Pro Max');
  await skills.toggle('Ponytail (Pragmatic Senior Coder)');
  await waitUntil(async () => (await skills.enabledChip()) === '0 / 2 Enabled', { what: 'both off' });
  await skills.field().clear();
  await skills.field().sendKeys(address, Key.ENTER);
  await waitUntil(async () => (await skills.cardNames()).includes('Huge Rules'), { what: 'the huge skill' });
  await waitUntil(() => lastSession().skillsPrompt.includes('[SKILL: Huge Rules (huge-rules)]'), {
    what: 'the huge skill in the session',
  });

  // A built-in does not switch on beside it: it stays off, and its card says why.
  await skills.toggle('Ponytail (Pragmatic Senior Coder)');
  const reason = await waitUntil(() => skills.cardAlert('Ponytail (Pragmatic Senior Coder)'), {
    what: 'the reason on the card',
  });
  assert.match(reason, /^"Ponytail \(Pragmatic Senior Coder\)" does not fit beside the active skills/);
  assert.equal(await skills.switchText('Ponytail (Pragmatic Senior Coder)'), 'Disabled');
  assert.equal(await skills.enabledChip(), '1 / 3 Enabled');
  screenshot(app, 'skills-switch-refused');
  await d.actions().sendKeys(Key.ESCAPE).perform();
  await waitUntil(async () => !(await new SettingsView(d).isShown()), { what: 'the settings to close' });

  // Skills stored by an earlier version, all on: the backend refuses them, and the chat says so.
  await d.executeScript(
    `const list = JSON.parse(localStorage.getItem('vexal_ide_skills'));
     localStorage.setItem('vexal_ide_skills', JSON.stringify(list.map((s) => ({ ...s, enabled: true }))));
     window.dispatchEvent(new Event('vexal_skills_changed'));`,
  );
  const chat = new ChatPanel(d);
  await chat.ready();
  await chat.send('ls');
  const notice = () =>
    d.executeScript(`return document.querySelector('[data-testid="notice-banner"]')?.textContent ?? null;`);
  assert.equal(
    await waitUntil(notice, { what: 'the refused push to show' }),
    'Skills and tools not applied: the backend refused them (skillsPrompt is too large.)',
  );
  screenshot(app, 'chat-context-refused');
  // A new conversation is refused too, and says so; the one on screen stays.
  const shown = (await chat.messages()).length;
  await chord(d, Key.CONTROL, Key.SHIFT, 'o');
  await waitUntil(
    async () => (await notice()) === 'No new conversation: the backend refused it (skillsPrompt is too large.)',
    {
      what: 'the refused conversation to show',
    },
  );
  await chat.ready();
  assert.equal((await chat.messages()).length, shown);

  // Back to the built-ins alone: the next push goes through and the notice goes.
  await d.executeScript(
    `const list = JSON.parse(localStorage.getItem('vexal_ide_skills')).filter((s) => s.id !== 'huge-rules');
     localStorage.setItem('vexal_ide_skills', JSON.stringify(list));
     window.dispatchEvent(new Event('vexal_skills_changed'));`,
  );
  await chat.send('ls');
  await waitUntil(async () => (await notice()) === null, { what: 'the notice to go' });
});
