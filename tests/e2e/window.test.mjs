// The desktop program shows one frameless window with the embedded page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { startApp, waitUntil, xWindowsOf, ORIGIN, canHideFolders, repoRoot } from './lib/app.mjs';
import { screenshot } from './lib/artefacts.mjs';

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

test('one frameless 1440x900 window titled "Vexal IDE" that stays at least 1000x640', async () => {
  const pid = app.pid();
  assert.ok(pid, 'the program records its process id');
  const wins = await waitUntil(
    () => {
      const w = xWindowsOf(pid);
      return w.length ? w : null;
    },
    { what: 'the window to map' },
  );
  assert.equal(wins.length, 1, `exactly one window: ${JSON.stringify(wins)}`);
  const [w] = wins;
  assert.equal(w.title, 'Vexal IDE');
  assert.equal(w.width, 1440);
  assert.equal(w.height, 900);
  assert.equal(w.minWidth, 1000);
  assert.equal(w.minHeight, 640);
  // Motif hints: flags include decorations (bit 1) and decorations are none.
  assert.ok(w.motifHints && w.motifHints[0] & 2 && w.motifHints[2] === 0, `no frame: ${w.motifHints}`);
  // The window manager shows the product's icon: icons/32x32.png, pixel for pixel.
  const icon = execFileSync('xprop', ['-id', w.id, '-f', '_NET_WM_ICON', '32c', '=$0+', '_NET_WM_ICON'], {
    encoding: 'utf8',
  })
    .replace(/^[^=]*=/, '')
    .split(',')
    .map(Number);
  const rgba = execFileSync('convert', [path.join(repoRoot, 'icons/32x32.png'), 'rgba:-']);
  const argb = [];
  for (let i = 0; i < rgba.length; i += 4) {
    argb.push(((rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]) >>> 0);
  }
  assert.deepEqual(icon.slice(0, 2), [32, 32], 'a 32x32 icon');
  assert.deepEqual(icon.slice(2), argb);

  // Asked for less than its minimum, the window goes to the minimum: once the page has taken in
  // the new size, that is the size.
  await app.driver.manage().window().setRect({ width: 500, height: 300 });
  const after = await waitUntil(
    async () => {
      const x = xWindowsOf(pid)[0];
      const [width, height] = await app.driver.executeScript('return [innerWidth, innerHeight];');
      const resized = (x.width !== w.width || x.height !== w.height) && width === x.width && height === x.height;
      return resized && x;
    },
    { what: 'the page to take in the new size' },
  );
  assert.ok(after.width >= 1000 && after.height >= 640, `resized to ${after.width}x${after.height}`);
  const rect = await app.driver.manage().window().getRect();
  assert.ok(rect.width >= 1000 && rect.height >= 640, `driver sees ${rect.width}x${rect.height}`);
});

test('the page comes from the embedded table in the theme, with no policy violation', async () => {
  const d = app.driver;
  assert.equal(await d.getCurrentUrl(), `${ORIGIN}/`);
  assert.equal(await d.getTitle(), 'Vexal IDE');
  const shell = await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const r = await fetch('/');
      const html = await r.text();
      await document.fonts.ready;
      const body = getComputedStyle(document.body);
      const faces = [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);
      done({
        html,
        csp: r.headers.get('content-security-policy'),
        type: r.headers.get('content-type'),
        bodyFont: body.fontFamily,
        bodyBg: body.backgroundColor,
        faces,
        muted: getComputedStyle(document.documentElement).getPropertyValue('--text-muted').trim(),
      });
    })().catch((e) => done({ error: String(e) }));
  `);
  assert.equal(shell.error, undefined);
  assert.match(shell.html, /Loading\u2026/);
  assert.match(shell.type, /^text\/html/);
  assert.match(shell.csp, /^default-src 'self' vexal: asset:; /);
  assert.match(shell.csp, /script-src 'self' 'unsafe-inline' 'unsafe-eval' vexal:( 'sha256-[A-Za-z0-9+/]{43}=')+;/);
  assert.match(shell.bodyFont, /Inter/);
  assert.ok(
    shell.faces.some((f) => /Inter/.test(f)),
    `a loaded Inter face: ${shell.faces}`,
  );
  assert.equal(shell.bodyBg, 'rgb(18, 18, 19)');
  assert.ok(shell.muted.length > 0, 'the theme defines --text-muted');

  // While the placeholder shows, it is in the muted colour on the theme's background.
  // (Found and read in one script: the sign-in screen may replace it at any moment.)
  const colours = await d.executeScript(
    `const el = [...document.querySelectorAll('body *')].find((e) => e.childElementCount === 0 && e.textContent.trim() === 'Loading\u2026');
     if (!el) return null;
     const probe = document.createElement('span');
     probe.style.color = 'var(--text-muted)'; document.body.appendChild(probe);
     const want = getComputedStyle(probe).color; probe.remove();
     return { color: getComputedStyle(el).color, want, font: getComputedStyle(el).fontFamily };`,
  );
  if (colours) {
    assert.equal(colours.color, colours.want);
    assert.match(colours.font, /Inter/);
  }

  // Every inline script of the served page is admitted by the served policy,
  // and every inline style carries a nonce the policy names: a mismatch in
  // extraction or hashing would leave the page blank.
  const check = await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const r = await fetch('/');
      const csp = r.headers.get('content-security-policy');
      const doc = new DOMParser().parseFromString(await r.text(), 'text/html');
      const directive = (name) => (csp.split('; ').find((x) => x.startsWith(name + ' ')) || '').split(' ').slice(1);
      const scriptSrc = directive('script-src'), styleSrc = directive('style-src');
      const missing = [];
      let inline = 0;
      for (const s of doc.querySelectorAll('script:not([src])')) {
        inline++;
        const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(s.textContent));
        const b64 = btoa(String.fromCharCode(...new Uint8Array(digest)));
        if (!scriptSrc.includes("'sha256-" + b64 + "'")) missing.push(s.textContent.slice(0, 60));
      }
      for (const s of doc.querySelectorAll('style')) {
        if (!styleSrc.includes("'nonce-" + s.getAttribute('nonce') + "'")) missing.push('style ' + s.getAttribute('nonce'));
      }
      done({ missing, inline, nextFlight: Array.isArray(self.__next_f) ? self.__next_f.length : null });
    })().catch((e) => done({ error: String(e) }));
  `);
  assert.equal(check.error, undefined);
  assert.deepEqual(check.missing, []);
  assert.ok(check.inline > 0, 'the page has inline scripts');
  // They ran: each hands its part of the page over to the framework.
  if (check.nextFlight !== null) assert.ok(check.nextFlight >= check.inline - 1, JSON.stringify(check));
});

test("the three font families load from the page's own files and draw their roles", async () => {
  const d = app.driver;
  const fonts = await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async () => {
      const box = document.createElement('div');
      box.id = 'font-specimen';
      box.style.cssText = 'position:fixed;left:24px;top:48px;z-index:99;padding:16px 20px;background:var(--bg-elevated);font-size:26px;line-height:1.5';
      box.innerHTML = '<div>Inter: Sign in to continue 0123 \u03a9\u03bb \u0416\u0436</div>' +
        '<div class="font-serif font-medium">Fraunces: Welcome back</div>' +
        '<div class="font-mono">IBM Plex Mono: const x = 1;</div>' +
        '<div class="font-mono font-medium">IBM Plex Mono 500: npm test</div>';
      document.body.appendChild(box);
      const roles = [...box.children].map((el) => {
        const s = getComputedStyle(el);
        return s.fontWeight + ' 26px ' + s.fontFamily;
      });
      const faces = await Promise.all(roles.map((f) => document.fonts.load(f, 'Ab')));
      done({
        roles,
        faces: faces.map((list) => list.map((x) => x.family.replace(/"/g, '') + ' ' + x.weight + ' ' + x.status)),
        // The face rules' sources (resource timing does not list the app's own scheme).
        sources: [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
          .filter((r) => r instanceof CSSFontFaceRule)
          .flatMap((r) => [...r.style.getPropertyValue('src').matchAll(/url\\("?([^")]+)"?\\)/g)].map((m) => m[1])),
      });
    })().catch((e) => done({ error: String(e) }));
  `);
  assert.equal(fonts.error, undefined);
  const families = ['Inter Variable', 'Fraunces Variable', 'IBM Plex Mono', 'IBM Plex Mono'];
  families.forEach((family, i) => {
    assert.ok(
      fonts.faces[i].some((f) => f.startsWith(`${family} `) && f.endsWith(' loaded')),
      `${fonts.roles[i]} drew with a loaded face of ${family}: ${fonts.faces[i]}`,
    );
  });
  assert.ok(fonts.sources.length >= 20, `font sources: ${fonts.sources}`);
  for (const src of fonts.sources) assert.match(src, /^(vexal:\/\/localhost)?\/_next\/static\/media\/[\w.-]+\.woff2?$/);
  screenshot(app, 'window-font-roles');
  await d.executeScript(`document.getElementById('font-specimen').remove();`);
});

test('an inline script whose hash is not listed does not run, and is reported', async () => {
  const result = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    window.__unlisted = 'not run';
    const s = document.createElement('script');
    s.textContent = "window.__unlisted = 'ran';";
    // An inserted script runs as it is added, if it may; the report of a refusal comes after.
    document.addEventListener('securitypolicyviolation', (e) => {
      if (e.violatedDirective.startsWith('script-src')) done({ value: window.__unlisted, violations });
    });
    document.body.appendChild(s);
    if (window.__unlisted === 'ran') done({ value: window.__unlisted, violations });
  `);
  assert.equal(result.value, 'not run');
  assert.ok(
    result.violations.some((v) => v.startsWith('script-src')),
    `reported: ${result.violations}`,
  );
});

test('the main frame never leaves the app origin', async () => {
  const d = app.driver;
  await d.executeScript('window.__first_page = true;');
  for (const target of ['https://example.com/', 'file:///etc/hostname', 'about:blank', 'data:text/html,replaced']) {
    await d.executeScript(
      `const a = document.createElement('a'); a.href = arguments[0]; a.textContent = 'x';
       document.body.appendChild(a); a.click(); a.remove();`,
      target,
    );
    await d.executeScript(`try { location.href = arguments[0]; } catch (e) {}`, target);
    assert.equal(await d.getCurrentUrl(), `${ORIGIN}/`, `after ${target}`);
  }
  assert.equal(await d.executeScript('return window.__first_page;'), true, 'still the first page');
  // Navigation inside the app still works. Its request is decided after the ones above: had
  // one of them been let through, this would start from another origin and not land here.
  await d.executeScript(`location.href = '/index.html?again';`);
  await waitUntil(async () => (await d.getCurrentUrl()) === `${ORIGIN}/index.html?again`, {
    what: 'in-app navigation',
  });
});

test('closing the window ends the program with exit code 0', async () => {
  await app.driver.close();
  const code = await app.waitForExit();
  assert.equal(code, 0, `stderr: ${app.stderr()}`);
});

test('the page still shows without ui/out on disk', {
  skip: !canHideFolders() && 'cannot hide ui/out here',
}, async () => {
  const hidden = await startApp({ hide: [path.join(repoRoot, 'ui/out')] });
  try {
    const html = await hidden.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      fetch('/').then((r) => r.text()).then(done, (e) => done(String(e)));`);
    assert.match(html, /Loading\u2026/);
    const body = await hidden.driver.findElement(By.css('body'));
    assert.ok(await body.isDisplayed());
  } finally {
    await hidden.stop();
  }
});

// The running processes started by `pid`, as [{ pid, name }]; a zombie has ended.
function childrenOf(pid) {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,stat=,comm='], { encoding: 'utf8' });
  return rows
    .split('\n')
    .map((row) => row.trim().split(/\s+/))
    .filter(([, ppid, stat]) => Number(ppid) === pid && stat && !stat.startsWith('Z'))
    .map(([child, , , ...name]) => ({ pid: Number(child), name: name.join(' ') }));
}

function running(proc) {
  try {
    const stat = fs.readFileSync(`/proc/${proc.pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2)[0];
    return stat.includes(`(${proc.name})`) && state !== 'Z';
  } catch {
    return false;
  }
}

test('local storage written right before the close persists between runs under $XDG_DATA_HOME/vexal-ide', async () => {
  const first = await startApp();
  let second;
  try {
    const program = { pid: first.pid(), name: 'vexal-ide' };
    // The web engine's network process holds local storage and writes it out on its own time.
    const engine = await waitUntil(
      () => {
        const found = childrenOf(program.pid).filter((p) => p.name.startsWith('WebKit'));
        return found.some((p) => p.name.startsWith('WebKitNetwork')) && found;
      },
      { what: 'the network process' },
    );
    // The close may come before the script's answer does, which the driver then reports as
    // an error of its own: whether the write and the close happened is what follows checks.
    await first.driver
      .executeScript(
        `localStorage.setItem('vexal_e2e_probe', 'kept'); sessionStorage.setItem('s', '1');
         setTimeout(() => window.__VEXAL_IPC__.invoke('close_window', {}), 0);`,
      )
      .catch(() => {});
    // The end of a desktop session takes whatever the program left running when it ended.
    await waitUntil(() => !running(program), { interval: 2, what: 'the end of the program' });
    const left = engine.filter(running);
    for (const p of left) process.kill(p.pid, 'SIGKILL');
    assert.equal(await first.waitForExit(), 0);
    await first.stop({ keepHome: true });
    assert.ok(fs.existsSync(path.join(first.dirs.XDG_DATA_HOME, 'vexal-ide')), 'the data folder exists');
    second = await startApp({ dirs: first.dirs });
    const got = await second.driver.executeScript(
      `return [localStorage.getItem('vexal_e2e_probe'), sessionStorage.getItem('s')];`,
    );
    assert.deepEqual(got, ['kept', null]);
    assert.deepEqual(left, [], 'the engine had ended before the program');
  } finally {
    await second?.stop();
    fs.rmSync(first.dirs.HOME, { recursive: true, force: true });
  }
});
