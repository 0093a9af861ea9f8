// Screenshots a reviewer can look at after a run: PNGs of the program's real
// window as the X server shows it (ImageMagick's import), under
// VEXAL_E2E_ARTEFACTS (run.sh sets it and prints it at the end).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { xWindowsOf } from './app.mjs';

const defaultDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '.artifacts');

export function artefactsDir() {
  const dir = process.env.VEXAL_E2E_ARTEFACTS || defaultDir;
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/** Saves what the program's window shows now as <name>.png; returns the file. */
export function screenshot(app, name) {
  const file = path.join(artefactsDir(), `${name.replace(/[^\w.-]+/g, '-')}.png`);
  const win = xWindowsOf(app.pid())[0];
  execFileSync('import', ['-window', win ? win.id : 'root', file], { stdio: 'ignore', timeout: 15000 });
  return file;
}
