// Reads a fixture of tests/contract: the cases the page, the C++ programs and
// these journeys share.
import fs from 'node:fs';
import path from 'node:path';
import { repoRoot } from './app.mjs';

export function readContract(name) {
  return JSON.parse(fs.readFileSync(path.join(repoRoot, 'tests', 'contract', name), 'utf8'));
}
