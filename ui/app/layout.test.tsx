import fs from 'node:fs';
import path from 'node:path';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { fraunces, inter, plexMono } from './fonts';
import RootLayout from './layout';

const fontsCss = fs.readFileSync(path.join(__dirname, 'fonts.css'), 'utf8');

function ruleBody(selector: string): string | undefined {
  const at = fontsCss.indexOf(`${selector} {`);
  if (at < 0) return undefined;
  return fontsCss.slice(at, fontsCss.indexOf('}', at));
}

describe('root layout', () => {
  const html = renderToStaticMarkup(
    <RootLayout>
      <p>route</p>
    </RootLayout>,
  );
  const doc = new DOMParser().parseFromString(html, 'text/html');

  it('puts the two variable classes on html and the Inter class on body', () => {
    expect(doc.documentElement.getAttribute('lang')).toBe('en');
    expect(doc.documentElement.className.split(' ').sort()).toEqual(
      ['h-full', fraunces.variable!, plexMono.variable!].sort(),
    );
    expect(doc.body.className.split(' ')).toEqual(['h-full', 'antialiased', inter.className]);
    expect(doc.body.textContent).toBe('route');
  });

  it.each([
    [inter.className, 'font-family: "Inter Variable", "Inter Fallback"'],
    [fraunces.className, 'font-family: "Fraunces Variable", "Fraunces Fallback"'],
    [plexMono.className, 'font-family: "IBM Plex Mono", "IBM Plex Mono Fallback"'],
    [fraunces.variable!, '--font-fraunces: "Fraunces Variable", "Fraunces Fallback"'],
    [plexMono.variable!, '--font-plex-mono: "IBM Plex Mono", "IBM Plex Mono Fallback"'],
  ])('the style sheet defines the class %s used by the layout', (cls, declaration) => {
    expect(ruleBody(`.${cls}`)).toContain(declaration);
  });

  // The faces are the packages' own style sheets, which fonts.css imports.
  const faces = [...fontsCss.matchAll(/@import "([^"]+)";/g)].flatMap((m) => {
    const sheet = path.join(__dirname, '../node_modules', m[1]);
    const css = fs.readFileSync(sheet, 'utf8');
    return [...css.matchAll(/@font-face \{([^}]*)\}/g)].map((f) => ({
      family: /font-family: '([^']+)'/.exec(f[1])?.[1],
      woff2: /url\(([^)]+\.woff2)\)/.exec(f[1])?.[1],
      sheet,
    }));
  });

  it.each([inter, fraunces, plexMono])(
    'the faces of $style.fontFamily are woff2 files of the installed package',
    (font) => {
      const family = font.style.fontFamily.split(',')[0].replace(/'/g, '');
      const own = faces.filter((f) => f.family === family);
      expect(own.length).toBeGreaterThan(0);
      for (const f of own) {
        expect(f.woff2, `a woff2 source in ${f.sheet}`).toBeDefined();
        expect(fs.existsSync(path.join(path.dirname(f.sheet), f.woff2 as string)), f.woff2).toBe(true);
      }
    },
  );
});
