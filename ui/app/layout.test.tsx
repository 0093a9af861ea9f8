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
    [inter.className, 'font-family: "Inter", "Inter Fallback"'],
    [fraunces.className, 'font-family: "Fraunces", "Fraunces Fallback"'],
    [plexMono.className, 'font-family: "IBM Plex Mono", "IBM Plex Mono Fallback"'],
    [fraunces.variable!, '--font-fraunces: "Fraunces", "Fraunces Fallback"'],
    [plexMono.variable!, '--font-plex-mono: "IBM Plex Mono", "IBM Plex Mono Fallback"'],
  ])('the style sheet defines the class %s used by the layout', (cls, declaration) => {
    expect(ruleBody(`.${cls}`)).toContain(declaration);
  });

  it.each(['Inter', 'Fraunces', 'IBM Plex Mono'])(
    'the faces of %s point at woff2 files that exist in the installed packages',
    (family) => {
      const faces = [...fontsCss.matchAll(/@font-face \{([^}]*)\}/g)]
        .map((m) => m[1])
        .filter((face) => face.includes(`font-family: "${family}";`));
      const urls = faces.flatMap((face) => [...face.matchAll(/url\("([^"]+)"\)/g)].map((m) => m[1]));
      expect(urls.length).toBeGreaterThan(0);
      for (const u of urls) {
        expect(u.endsWith('.woff2'), u).toBe(true);
        expect(fs.existsSync(path.join(__dirname, u)), u).toBe(true);
      }
    },
  );
});
