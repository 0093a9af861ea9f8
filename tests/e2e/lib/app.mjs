// Starts the real vexal-ide through WebKitWebDriver and gives the test the
// driver, the temporary home and the program's exit code. Each app gets its
// own driver, its own home and XDG folders, and is stopped by stop().
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const buildDir = path.resolve(repoRoot, process.env.VEXAL_BUILD_DIR || 'build');
export const appBinary = path.join(buildDir, 'bin', 'vexal-ide');
export const APP_NAME = 'Vexal IDE';
export const ORIGIN = 'vexal://localhost';
// The loopback ports the programs share: the backend's default, the bridge's, the page's development server.
export const PORTS = JSON.parse(fs.readFileSync(path.join(repoRoot, 'config/ports.json'), 'utf8'));
export const BRIDGE_ORIGIN = `http://127.0.0.1:${PORTS.bridge}`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Conditions are given room for a loaded machine: a limit only costs time
// when something is wrong.
async function waitFor(check, { timeout = 30000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-'));
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return dirs;
}

// Can this process give a child a private view of the file system (to hide ui/out)?
export function canHideFolders() {
  try {
    execFileSync('unshare', ['-m', 'true'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// A stand-in for the MCP bridge: records what it was started with, then
// writes to its output and error every 100 ms until it is stopped, counting the rounds.
const STUB_BRIDGE = `#!/bin/sh
if read -r _line; then stdin=data; else stdin=eof; fi
{
  echo "token=$VEXAL_BRIDGE_TOKEN"
  echo "cwd=$(pwd)"
  echo "argc=$#"
  echo "stdin=$stdin"
  echo "pid=$$"
} >"$VEXAL_E2E_STATE/bridge.tmp" && mv "$VEXAL_E2E_STATE/bridge.tmp" "$VEXAL_E2E_STATE/bridge"
n=0
while :; do echo tick; echo tock >&2; n=$((n + 1)); echo "$n" >"$VEXAL_E2E_STATE/bridge-ticks"; sleep 0.1; done
`;

// The program runs from a folder of its own so that the bridge beside it is
// the one the test chooses: "stub" (default), "real" (build/bin's) or "none".
function placeProgram(home, bridge) {
  const dir = path.join(home, 'app');
  fs.mkdirSync(dir);
  const exe = path.join(dir, 'vexal-ide');
  try {
    fs.linkSync(appBinary, exe);
  } catch {
    fs.copyFileSync(appBinary, exe);
  }
  // The host's extension in the web process lives beside the program too.
  const extensions = path.join(buildDir, 'bin', 'vexal-ide-web-extensions');
  if (fs.existsSync(extensions)) fs.symlinkSync(extensions, path.join(dir, 'vexal-ide-web-extensions'));
  const bridgePath = path.join(dir, 'vexal-mcp-bridge');
  if (bridge === 'stub') fs.writeFileSync(bridgePath, STUB_BRIDGE, { mode: 0o755 });
  if (bridge === 'real') fs.copyFileSync(path.join(buildDir, 'bin', 'vexal-mcp-bridge'), bridgePath);
  if (bridge === 'real') fs.chmodSync(bridgePath, 0o755);
  return exe;
}

/**
 * @param {object} [opts]
 * @param {object} [opts.dirs] the home and XDG folders of an earlier run, to start again on them
 * @param {Record<string,string>} [opts.env] extra environment of the program
 * @param {string[]} [opts.hide] folders the program must not see (an empty tmpfs goes over each)
 * @param {'stub'|'real'|'none'} [opts.bridge] what sits beside the program as its MCP bridge
 * @param {(dirs: object) => void} [opts.prepare] called with the home folders before the start
 * @param {string[]} [opts.args] command-line arguments of the program (after --automation)
 * @param {{host: string, certificateFile: string}[]} [opts.certificates] certificates the web view trusts for those hosts
 */
export async function startApp(opts = {}) {
  if (!fs.existsSync(appBinary)) throw new Error(`${appBinary} is missing: build first`);
  // A restart passes the folders of the earlier run (stopped with keepHome).
  const dirs = opts.dirs || makeHome();
  const state = path.join(dirs.HOME, '.e2e');
  fs.rmSync(state, { recursive: true, force: true });
  fs.rmSync(path.join(dirs.HOME, 'app'), { recursive: true, force: true });
  fs.mkdirSync(state);
  const program = placeProgram(dirs.HOME, opts.bridge || 'stub');
  if (opts.browser) placeBrowser(dirs, state, typeof opts.browser === 'string' ? opts.browser : '');
  opts.prepare?.(dirs);
  const port = await freePort();
  const env = {
    ...process.env,
    ...dirs,
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    VEXAL_E2E_APP: program,
    VEXAL_E2E_STATE: state,
    ...(opts.env || {}),
  };
  let cmd = 'WebKitWebDriver';
  let args = [`--port=${port}`, '--host=127.0.0.1'];
  if (opts.hide?.length) {
    const mounts = opts.hide
      .filter((d) => fs.existsSync(d))
      .map((d) => `mount -t tmpfs -o size=1m,mode=0755 vexal-hidden '${d.replace(/'/g, "'\\''")}' && `)
      .join('');
    args = ['-m', 'sh', '-c', `${mounts}exec WebKitWebDriver ${args.join(' ')}`];
    cmd = 'unshare';
  }
  const driverLog = fs.openSync(path.join(state, 'driver.log'), 'a');
  const driverProc = spawn(cmd, args, { env, stdio: ['ignore', driverLog, driverLog], detached: true });
  fs.closeSync(driverLog);
  const server = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      if (driverProc.exitCode !== null)
        throw new Error(`WebKitWebDriver ended: ${readText(path.join(state, 'driver.log'))}`);
      try {
        const r = await fetch(`${server}/status`);
        return r.ok;
      } catch {
        return false;
      }
    },
    { what: 'WebKitWebDriver' },
  );

  let driver;
  try {
    driver = await new Builder()
      .usingServer(server)
      .withCapabilities({
        browserName: APP_NAME,
        'webkitgtk:browserOptions': {
          binary: path.join(here, 'launch.sh'),
          args: ['--automation', ...(opts.args || [])],
          // Test servers' own certificates, each trusted for its one host only.
          ...(opts.certificates ? { certificates: opts.certificates } : {}),
        },
      })
      .build();
  } catch (err) {
    killGroup(driverProc);
    throw new Error(`no session: ${err.message}\nstderr: ${readText(path.join(state, 'stderr'))}`);
  }

  // The real bridge records nothing; find it as the program's child so that
  // stop() can end it (a started bridge outlives the program by design).
  const bridgePids = [];
  if ((opts.bridge || 'stub') === 'real') {
    const bridgeExe = path.join(dirs.HOME, 'app', 'vexal-mcp-bridge');
    await waitFor(
      () => {
        const pid = Number(readText(path.join(state, 'pid')).trim());
        const found = pid ? childrenOf(pid).filter((c) => c.exe === bridgeExe) : [];
        bridgePids.push(...found.map((c) => c.pid));
        return found.length > 0;
      },
      { what: 'the bridge to start', timeout: 10000 },
    ).catch(() => undefined);
  }

  const app = {
    driver,
    bridgePids,
    home: dirs.HOME,
    dirs,
    pid: () => Number(readText(path.join(state, 'pid')).trim()) || null,
    stderr: () => readText(path.join(state, 'stderr')),
    // What the stub bridge recorded, once it has started.
    bridge: () => {
      const t = readText(path.join(state, 'bridge'));
      if (!t) return null;
      return Object.fromEntries(
        t
          .trim()
          .split('\n')
          .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
      );
    },
    // How many rounds of writing the stub bridge has finished.
    bridgeTicks: () => Number(readText(path.join(state, 'bridge-ticks')).trim()) || 0,
    // Calls a native command from the page; resolves with {ok, value} or {ok:false, error}.
    async invoke(cmd, args) {
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__VEXAL_IPC__.invoke(arguments[0], arguments[1]).then(done, (e) => done({ ok: false, error: 'transport: ' + e }));`,
        cmd,
        args ?? {},
      );
    },
    // The URLs the stand-in browser was asked to open, in order.
    opened: () => readText(path.join(state, 'opened')).split('\n').filter(Boolean),
    /**
     * Starts the program a second time with `args` (same home and XDG folders), as the
     * desktop would for a link; resolves with {code, ms, stderr} once that process ends.
     */
    async startAgain(args = [], { cwd = dirs.HOME, timeout = 15000 } = {}) {
      const t0 = Date.now();
      const child = spawn(program, args, { env, cwd, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (d) => (stderr += d));
      const code = await new Promise((resolve) => {
        const timer = setTimeout(() => {
          child.kill('SIGKILL');
          resolve('timeout');
        }, timeout);
        child.on('exit', (c, sig) => {
          clearTimeout(timer);
          resolve(c ?? sig);
        });
      });
      return { code, ms: Date.now() - t0, stderr, pid: child.pid };
    },
    exitCode: () => {
      const t = readText(path.join(state, 'exit')).trim();
      return t === '' ? null : Number(t);
    },
    async waitForExit(timeout = 30000) {
      return waitFor(() => (app.exitCode() === null ? null : { code: app.exitCode() }), { timeout, what: 'exit' }).then(
        (r) => r.code,
      );
    },
    async stop({ keepHome = false } = {}) {
      try {
        await Promise.race([driver.quit(), sleep(5000)]);
      } catch {
        /* the program may have ended already */
      }
      const pid = app.pid();
      if (pid && app.exitCode() === null) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          /* gone */
        }
      }
      killGroup(driverProc);
      for (const pid of bridgePids) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          /* gone */
        }
      }
      const bridge = app.bridge();
      if (bridge?.pid) {
        try {
          process.kill(Number(bridge.pid), 'SIGKILL');
        } catch {
          /* gone */
        }
      }
      if (!keepHome) fs.rmSync(dirs.HOME, { recursive: true, force: true });
    },
  };
  return app;
}

/**
 * The apps a test file started: `launch` starts one (the options of
 * startApp), `stop` stops it, and `stopAll` in the file's `after` stops
 * whatever a failed test left running.
 */
export function appPool() {
  const apps = [];
  return {
    async launch(opts) {
      const app = await startApp(opts);
      apps.push(app);
      return app;
    },
    async stop(app, opts) {
      await app.stop(opts);
      apps.splice(apps.indexOf(app), 1);
    },
    async stopAll() {
      for (const app of apps.splice(0)) await app.stop().catch(() => undefined);
    },
    /**
     * Closes the program as the user closes it (the web view writes its storage out), or with
     * `kill` ends it as a crash would, and starts it again on the same folders.
     */
    async restart(app, { kill = false } = {}) {
      if (kill) {
        process.kill(app.pid(), 'SIGKILL');
        await app.waitForExit();
      } else {
        await app.driver.executeScript(`setTimeout(() => window.__VEXAL_IPC__.invoke('close_window', {}), 100);`);
        assert.equal(await app.waitForExit(), 0, `the close ends the program cleanly (stderr: ${app.stderr()})`);
      }
      await this.stop(app, { keepHome: true });
      return this.launch({ dirs: app.dirs });
    },
  };
}

// A desktop entry that takes http(s) URLs and records them, made the default handler.
function placeBrowser(dirs, state, script) {
  const apps = path.join(dirs.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const exe = path.join(dirs.HOME, 'app', 'browser.sh');
  const log = path.join(state, 'opened');
  fs.writeFileSync(exe, `#!/bin/sh\nprintf '%s\\n' "$1" >>'${log}'\n${script}\n`, { mode: 0o755 });
  fs.writeFileSync(
    path.join(apps, 'vexal-e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=${exe} %u\nNoDisplay=true\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n',
  );
  const list = path.join(dirs.XDG_CONFIG_HOME, 'mimeapps.list');
  let text = readText(list);
  if (!text.includes('[Default Applications]')) text += '\n[Default Applications]\n';
  text = text.replace(
    '[Default Applications]\n',
    '[Default Applications]\n' +
      'x-scheme-handler/http=vexal-e2e-browser.desktop\nx-scheme-handler/https=vexal-e2e-browser.desktop\n',
  );
  fs.writeFileSync(list, text);
}

// The processes whose parent is `pid`, with their program files.
/** The processes whose parent is `pid`, with their program and command line (empty once ended). */
export function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readText(`/proc/${name}/stat`);
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (ppid !== pid) continue;
    let exe = '';
    try {
      exe = fs.readlinkSync(`/proc/${name}/exe`);
    } catch {
      /* gone or not ours */
    }
    out.push({ pid: Number(name), exe, cmdline: readText(`/proc/${name}/cmdline`).split('\0').join(' ') });
  }
  return out;
}

function killGroup(child) {
  if (child.exitCode !== null) return;
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    /* gone */
  }
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

export async function waitUntil(check, opts) {
  return waitFor(check, opts);
}

// The top-level X windows that belong to a process, with what the window
// manager sees of them.
export function xWindowsOf(pid) {
  const root = execFileSync('xprop', ['-root', '_NET_CLIENT_LIST'], { encoding: 'utf8' });
  const ids = root.includes('#')
    ? root
        .split('#')[1]
        .split(',')
        .map((s) => s.trim())
        .filter(Boolean)
    : [];
  const out = [];
  for (const id of ids) {
    let props;
    try {
      props = execFileSync('xprop', ['-id', id, '_NET_WM_PID', '_NET_WM_NAME', '_MOTIF_WM_HINTS', 'WM_NORMAL_HINTS'], {
        encoding: 'utf8',
      });
    } catch {
      continue;
    }
    const wpid = /_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(props);
    if (!wpid || Number(wpid[1]) !== pid) continue;
    const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
    const min = /minimum size: (\d+) by (\d+)/.exec(props);
    const motif = /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = ([\d, x]+)/.exec(props);
    out.push({
      id,
      title: (/_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props) || [])[1],
      width: Number(/Width: (\d+)/.exec(info)[1]),
      height: Number(/Height: (\d+)/.exec(info)[1]),
      minWidth: min ? Number(min[1]) : null,
      minHeight: min ? Number(min[2]) : null,
      motifHints: motif ? motif[1].split(',').map((s) => Number(s.trim())) : null,
    });
  }
  return out;
}
