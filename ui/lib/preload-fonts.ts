// The sign-in title's face (Fraunces at weight 500, the title's `font-serif font-medium`) is
// asked for as soon as the page's script runs, not once the title is drawn after the stored
// session was read, so the title shows in its own face rather than swapping from the fallback.

/** The face of the sign-in title, as `document.fonts.load` takes it. */
export const TITLE_FONT = '500 1em "Fraunces Variable"';

export function preloadTitleFont(doc: Pick<Document, 'fonts'> | undefined): void {
  // A face that cannot load leaves the fallback in place; nothing to report.
  doc?.fonts?.load(TITLE_FONT).catch(() => undefined);
}

preloadTitleFont(typeof document === 'undefined' ? undefined : document);
