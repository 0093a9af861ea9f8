import { describe, expect, it, vi } from 'vitest';

const native = vi.hoisted(() => ({ hasNativeHost: vi.fn(() => false) }));
vi.mock('@/lib/native/ipc', () => ({ hasNativeHost: native.hasNativeHost, invoke: vi.fn() }));

import { isDesktopHost } from './desktop';

describe('isDesktopHost', () => {
  it('asks the binding anew on every call', () => {
    native.hasNativeHost.mockReturnValueOnce(false).mockReturnValueOnce(true);
    expect(isDesktopHost()).toBe(false);
    expect(isDesktopHost()).toBe(true);
  });

  it('is false when the check itself throws', () => {
    native.hasNativeHost.mockImplementation(() => {
      throw new Error('no window');
    });
    expect(isDesktopHost()).toBe(false);
  });
});
