// Starts a real vexal-backend for a test file: a temporary database, the
// offline model without pauses and the development identity provider, on the
// address the page is built for (127.0.0.1 and the backend port of config/ports.json). Accounts are made through
// its command line, as an operator would.
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { buildDir, PORTS } from './app.mjs';

export const BACKEND_HOST = '127.0.0.1';
export const BACKEND_PORT = PORTS.backend;
export const BACKEND_ORIGIN = `http://${BACKEND_HOST}:${BACKEND_PORT}`;
const backendBinary = path.join(buildDir, 'bin', 'vexal-backend');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function portAnswers(host, port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host, port });
    sock.setTimeout(1000);
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('timeout', () => {
      sock.destroy();
      resolve(false);
    });
    sock.once('error', () => resolve(false));
  });
}

/**
 * @param {object} [opts]
 * @param {string[]} [opts.args] extra flags of `serve`
 * @param {object[]} [opts.nodes] the node directory ({id, url, region, label}); default: this server only
 * @param {number} [opts.port] the port (default: the backend port of config/ports.json, the one the
 *   page is built for; the development server's is the other the page's security policy admits)
 * @param {string} [opts.database] a postgres:// URL shared with other nodes (default: an SQLite file of its own)
 * @param {string} [opts.dataKeyFile] the data key file (the same for every node of one database)
 */
export async function startBackend(opts = {}) {
  if (!fs.existsSync(backendBinary)) throw new Error(`${backendBinary} is missing: build first`);
  const port = opts.port ?? BACKEND_PORT;
  const origin = `http://${BACKEND_HOST}:${port}`;
  // A backend of an earlier test file may still be on its way out: a short
  // grace, then a clear refusal (the page is built for this one address).
  const portFreeBy = Date.now() + 20000;
  while (await portAnswers(BACKEND_HOST, port)) {
    if (Date.now() > portFreeBy) {
      throw new Error(
        `${origin} is already taken by another program; the page is built for that address, so stop it first`,
      );
    }
    await sleep(250);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-backend-'));
  const db = opts.database ?? path.join(dir, 'backend.db');
  const keyFile = opts.dataKeyFile ?? `${db}.key`;
  // The health answer names the node: a unique id tells this backend apart
  // from any other that might share the port.
  const nodeId = `e2e-${crypto.randomBytes(4).toString('hex')}`;
  const args = [
    'serve',
    '--data-key-file',
    keyFile,
    '--listen',
    `${BACKEND_HOST}:${port}`,
    '--dev-identity-provider',
    '--offline-delay-ms',
    '0',
    '--node-id',
    nodeId,
    // Tests count requests in the log (it holds method, path and status only).
    '--request-log',
  ];
  if (opts.nodes) {
    const file = path.join(dir, 'nodes.json');
    fs.writeFileSync(file, JSON.stringify(opts.nodes));
    args.push('--nodes', file);
  }
  args.push(...(opts.args || []));
  const logFile = path.join(dir, 'backend.log');
  const log = fs.openSync(logFile, 'a');
  const env = {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'config'),
  };
  for (const k of Object.keys(env)) if (k.startsWith('VEXAL_BACKEND_')) delete env[k];
  // The database from the environment, as an operator keeps a password out of the process list;
  // the account commands below read it from there too.
  env.VEXAL_BACKEND_DB = db;
  const dbArgs = ['--data-key-file', keyFile];
  const proc = spawn(backendBinary, args, { env, stdio: ['ignore', log, log] });
  fs.closeSync(log);
  // A test file that ends without calling stop() (a crash, an interrupt)
  // must not leave the backend holding the port for the next one.
  const killOnExit = () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  };
  const onSignal = (sig) => {
    killOnExit();
    process.exit(sig === 'SIGINT' ? 130 : 143);
  };
  process.once('exit', killOnExit);
  process.once('SIGINT', onSignal);
  process.once('SIGTERM', onSignal);
  const readLog = () => {
    try {
      return fs.readFileSync(logFile, 'utf8');
    } catch {
      return '';
    }
  };

  const backend = {
    origin,
    nodeId,
    db,
    dir,
    log: readLog,
    /** Makes an account; with {twoFactor: true} also turns on TOTP and gives its secret. */
    addUser({ email, password, plan, name, twoFactor = false }) {
      const cli = ['user', 'add', ...dbArgs, '--email', email];
      if (plan) cli.push('--plan', plan);
      if (name) cli.push('--name', name);
      execFileSync(backendBinary, cli, { env, input: `${password}\n`, encoding: 'utf8' });
      const user = { email, password };
      if (twoFactor) {
        const out = execFileSync(backendBinary, ['user', 'totp-enable', ...dbArgs, '--email', email], {
          env,
          encoding: 'utf8',
        });
        const secret = /^secret:\s*(\S+)/m.exec(out);
        if (!secret) throw new Error(`totp-enable printed no secret: ${out}`);
        user.secret = secret[1];
        user.backupCodes = (/^backup codes:\s*(.+)$/m.exec(out)?.[1] || '').split(/\s+/).filter(Boolean);
      }
      return user;
    },
    /** A bearer token for the account, from the command line. */
    issueToken(email) {
      return execFileSync(backendBinary, ['token', 'issue', ...dbArgs, '--email', email], {
        env,
        encoding: 'utf8',
      }).trim();
    },
    async stop() {
      process.off('exit', killOnExit);
      process.off('SIGINT', onSignal);
      process.off('SIGTERM', onSignal);
      if (proc.exitCode === null && proc.signalCode === null) {
        const ended = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        const done = await Promise.race([ended.then(() => true), sleep(5000).then(() => false)]);
        if (!done) {
          proc.kill('SIGKILL');
          await ended;
        }
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };

  const end = Date.now() + 15000;
  for (;;) {
    if (proc.exitCode !== null || proc.signalCode !== null) {
      const text = readLog();
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error(`vexal-backend ended at start (${proc.exitCode ?? proc.signalCode}):\n${text}`);
    }
    try {
      const r = await fetch(`${origin}/api/health`);
      const body = await r.json();
      if (r.ok && body.node === nodeId) break;
      if (r.ok) {
        await backend.stop();
        throw new Error(`another vexal-backend answers on ${origin} (node ${body.node}); stop it first`);
      }
    } catch (err) {
      if (/another vexal-backend/.test(err.message)) throw err;
    }
    if (Date.now() > end) {
      await backend.stop();
      throw new Error(`vexal-backend did not answer /api/health in time:\n${readLog()}`);
    }
    await sleep(50);
  }
  return backend;
}

/** The current TOTP code of a secret, as an authenticator app shows it. */
export function totpCode(secret) {
  return execFileSync('oathtool', ['--totp', '-b', secret], { encoding: 'utf8' }).trim();
}
