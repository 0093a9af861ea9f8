// What the page's lib/ modules use of a browser, for their tests in vitest's node environment
// (a jsdom window costs seconds per test file; only files that render need one): `window` as
// the global object with its events, local and session storage, and the navigator's language.
// Storage is cleared after each test, as the jsdom setup does.
import { afterEach } from 'vitest';

class MemoryStorage implements Storage {
  #items = new Map<string, string>();
  get length() {
    return this.#items.size;
  }
  key(index: number) {
    return [...this.#items.keys()][index] ?? null;
  }
  getItem(key: string) {
    return this.#items.get(String(key)) ?? null;
  }
  setItem(key: string, value: string) {
    this.#items.set(String(key), String(value));
  }
  removeItem(key: string) {
    this.#items.delete(String(key));
  }
  clear() {
    this.#items.clear();
  }
}

const events = new EventTarget();
Object.assign(globalThis, {
  window: globalThis,
  Storage: MemoryStorage,
  localStorage: new MemoryStorage(),
  sessionStorage: new MemoryStorage(),
  addEventListener: events.addEventListener.bind(events),
  removeEventListener: events.removeEventListener.bind(events),
  dispatchEvent: events.dispatchEvent.bind(events),
});
if (typeof navigator === 'undefined') {
  Object.defineProperty(globalThis, 'navigator', {
    value: { language: 'en-US', userAgent: 'node' },
    configurable: true,
  });
}

afterEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});
