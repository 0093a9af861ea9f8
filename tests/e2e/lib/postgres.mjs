// A PostgreSQL server of a test file's own (scripts/test-postgres.sh: a fresh cluster in a
// temporary folder, reached through a socket there), for backends that share one database.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { repoRoot } from './app.mjs';

const script = path.join(repoRoot, 'scripts', 'test-postgres.sh');

export function startPostgres() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-e2e-pg-'));
  const state = path.join(dir, 'postgres.state');
  const run = (cmd) => execFileSync('bash', [script, cmd, state], { encoding: 'utf8' }).trim();
  const url = run('start');
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    try {
      run('stop');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  };
  // A test file that ends early must not leave the server running.
  process.once('exit', stop);
  return {
    url,
    /** The password in the URL, which no log may show. */
    password: /^postgresql:\/\/[^:@/]*:([^@]*)@/.exec(url)?.[1] ?? '',
    pause: () => run('pause'),
    resume: () => run('resume'),
    stop,
  };
}
