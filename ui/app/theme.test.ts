import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const ui = path.join(__dirname, '..');
const globals = fs.readFileSync(path.join(__dirname, 'globals.css'), 'utf8');

/** The palette's custom properties on :root, by value (lower-case hex). */
function tokens(): Map<string, string> {
  const root = /:root\s*\{([^}]*)\}/.exec(globals)?.[1] ?? '';
  const found = new Map<string, string>();
  for (const m of root.matchAll(/(--[\w-]+):\s*(#[0-9a-fA-F]+)\s*;/g)) found.set(m[2].toLowerCase(), m[1]);
  return found;
}

function sources(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [p] : [];
  });
}

describe('theme colours', () => {
  it('the views name a palette colour by its custom property, never by its value', () => {
    const palette = tokens();
    expect(palette.get('#121213')).toBe('--bg');
    const literals = ['components', 'app'].flatMap((d) =>
      sources(path.join(ui, d)).flatMap((file) =>
        [...fs.readFileSync(file, 'utf8').matchAll(/#[0-9a-fA-F]{3,8}\b/g)]
          .filter((m) => palette.has(m[0].toLowerCase()))
          .map((m) => `${path.relative(ui, file)}: ${m[0]} is var(${palette.get(m[0].toLowerCase())})`),
      ),
    );
    expect(literals).toEqual([]);
  });
});
