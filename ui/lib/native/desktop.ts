import { hasNativeHost } from './ipc';

/**
 * True when the page runs inside the desktop host, i.e. the host injected its
 * IPC object before any page script ran. Asked anew on every call: nothing is
 * cached, so a test (or a late injection) is always seen.
 */
export function isDesktopHost(): boolean {
  if (typeof window === 'undefined') return false;
  try {
    return hasNativeHost();
  } catch {
    return false;
  }
}
