// Reads a fixture of tests/contract, the cases the page and the C++ programs
// share so that the two sides cannot drift apart. For tests only.

import fs from 'node:fs';
import path from 'node:path';

const CONTRACT_DIR = path.resolve(__dirname, '../../tests/contract');

export function readContract<T>(name: string): T {
  return JSON.parse(fs.readFileSync(path.join(CONTRACT_DIR, name), 'utf8')) as T;
}
