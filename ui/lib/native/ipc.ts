// Placeholder binding of the page-to-native command channel. The host's own
// binding replaces this file; until then the page behaves as in a plain
// browser: no native host, every call refused.

const NO_HOST = 'native host not available';

export function invoke<T>(_cmd: string, _args?: Record<string, unknown>): Promise<T> {
  return Promise.reject(NO_HOST);
}

export function listen<T>(_event: string, _handler: (payload: T) => void): Promise<() => void> {
  return Promise.reject(NO_HOST);
}

export function windowLabel(): string | null {
  return null;
}

export function hasNativeHost(): boolean {
  return false;
}
