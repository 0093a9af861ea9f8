// A stand-in for the browser's IntersectionObserver (jsdom has none): the test says which
// elements come near the view. `installFakeIntersectionObserver` puts it in place for each test
// of the calling block and gives the one the code under test made last.

import { act } from '@testing-library/react';
import { afterEach, beforeEach, vi } from 'vitest';

export class FakeIntersectionObserver {
  readonly watching = new Set<Element>();
  constructor(
    private readonly callback: IntersectionObserverCallback,
    readonly options: IntersectionObserverInit = {},
  ) {
    made.last = this;
  }
  observe(el: Element) {
    this.watching.add(el);
  }
  unobserve(el: Element) {
    this.watching.delete(el);
  }
  disconnect() {
    this.watching.clear();
  }
  /** The element came near; `at` gives its top and the near bounds' top and bottom (as the engine would). */
  comesNear(el: Element, at?: { top: number; nearTop: number; nearBottom: number }) {
    const entry = {
      target: el,
      isIntersecting: true,
      boundingClientRect: at ? { top: at.top } : undefined,
      rootBounds: at ? { top: at.nearTop, bottom: at.nearBottom } : null,
    } as unknown as IntersectionObserverEntry;
    act(() => this.callback([entry], this as unknown as IntersectionObserver));
  }
}

const made: { last: FakeIntersectionObserver | null } = { last: null };

/** Installs the stand-in around each test of the calling block; returns the last one made (null before any). */
export function installFakeIntersectionObserver(): () => FakeIntersectionObserver | null {
  beforeEach(() => {
    made.last = null;
    vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver);
  });
  afterEach(() => vi.unstubAllGlobals());
  return () => made.last;
}
