import { describe, expect, it, vi } from 'vitest';
import { preloadTitleFont, TITLE_FONT } from './preload-fonts';
import { fraunces } from '@/app/fonts';

describe('title font preload', () => {
  it('asks for the face the sign-in title uses, and a failed load is not an error', async () => {
    const load = vi.fn().mockRejectedValue(new Error('no such face'));
    preloadTitleFont({ fonts: { load } as unknown as FontFaceSet });
    expect(load).toHaveBeenCalledWith(TITLE_FONT);
    // The family the layout's serif variable names first.
    expect(TITLE_FONT.endsWith(fraunces.style.fontFamily.split(',')[0].replace(/'/g, '"'))).toBe(true);
    await Promise.resolve(); // the rejection is handled
  });

  it('does nothing without a document or a font set', () => {
    expect(() => preloadTitleFont(undefined)).not.toThrow();
    expect(() => preloadTitleFont({} as Pick<Document, 'fonts'>)).not.toThrow();
  });
});
