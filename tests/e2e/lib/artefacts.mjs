// Screenshots a reviewer can look at after a run: PNGs of the real window's
// page, under VEXAL_E2E_ARTEFACTS (run.sh sets it and prints it at the end).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const defaultDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '.artifacts');

export function artefactsDir() {
  const dir = process.env.VEXAL_E2E_ARTEFACTS || defaultDir;
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/** Saves what the window shows now as <name>.png; returns the file. */
export async function screenshot(driver, name) {
  const file = path.join(artefactsDir(), `${name.replace(/[^\w.-]+/g, '-')}.png`);
  fs.writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'));
  return file;
}
