import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '@/test-support/deferred';

// The disk: each path's bytes; writes record the text written.
const disk = vi.hoisted(() => ({
  bytes: {} as Record<string, Uint8Array>,
  write: vi.fn<(path: string, text: string) => Promise<void>>(),
}));
vi.mock('@/lib/workspace-files', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/lib/workspace-files')>()),
  readFileBytes: async (path: string) => disk.bytes[path],
  saveTextFile: disk.write,
}));
vi.mock('@/lib/backend-client', () => ({ pushSessionContext: vi.fn(async () => undefined) }));

import { NOT_TEXT_NOTICE } from '@/lib/editor-files';
import { useEditorTabs } from './useEditorTabs';

const enc = (s: string) => new TextEncoder().encode(s);

function setup() {
  const ask = vi.fn(async () => 'cancel');
  const hook = renderHook(() => useEditorTabs({ ask, session: null, sessionId: null, rootPath: '/p' }));
  const tab = (path: string) => hook.result.current.tabs.find((t) => t.path === path);
  const act1 = async (fn: () => unknown) => {
    await act(async () => {
      await fn();
    });
  };
  return { hook, tab, act: act1, api: () => hook.result.current };
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  disk.bytes = {};
  disk.write.mockReset();
  disk.write.mockResolvedValue(undefined);
});

describe('saving', () => {
  it('writes nothing when the text is what the file holds, also after edits that undo themselves', async () => {
    disk.bytes['/p/a'] = enc('same\n');
    const t = setup();
    await t.act(() => t.api().openFile('/p/a'));
    await t.act(() => t.api().saveFile('/p/a'));
    await t.act(() => t.api().updateTabContent('/p/a', 'same\nmore'));
    await t.act(() => t.api().updateTabContent('/p/a', 'same\n'));
    expect(t.tab('/p/a')?.dirty).toBe(true);
    await t.act(() => t.api().saveFile('/p/a'));
    expect(disk.write).not.toHaveBeenCalled();
    expect(t.tab('/p/a')?.dirty).toBe(false);
  });

  it('keeps the byte-order mark of the file it saves', async () => {
    disk.bytes['/p/b'] = Uint8Array.from([0xef, 0xbb, 0xbf, ...enc('x')]);
    const t = setup();
    await t.act(() => t.api().openFile('/p/b'));
    expect(t.tab('/p/b')?.content).toBe('x');
    await t.act(() => t.api().updateTabContent('/p/b', 'xy'));
    await t.act(() => t.api().saveFile('/p/b'));
    expect(disk.write).toHaveBeenCalledWith('/p/b', '\uFEFFxy');
  });

  it('never writes a file that is not UTF-8 text, and says so', async () => {
    disk.bytes['/p/bin'] = Uint8Array.from([0x7f, 0x45, 0x00, 0xff]);
    const t = setup();
    await t.act(() => t.api().openFile('/p/bin'));
    expect(t.tab('/p/bin')?.notice).toBe(NOT_TEXT_NOTICE);
    // Even text that reached the tab is not written through the lossy decoding.
    await t.act(() => t.api().updateTabContent('/p/bin', 'typed'));
    await t.act(() => t.api().saveFile('/p/bin'));
    expect(disk.write).not.toHaveBeenCalled();
    expect(t.tab('/p/bin')?.saveError).toBe(
      '"bin" was not saved: it is not UTF-8 text, and saving it from here would change its bytes.',
    );
  });

  it('shows why a save failed, keeps the tab unsaved, and clears the reason with the next save', async () => {
    disk.bytes['/p/a'] = enc('v1');
    const t = setup();
    await t.act(() => t.api().openFile('/p/a'));
    await t.act(() => t.api().updateTabContent('/p/a', 'v2'));
    disk.write.mockRejectedValueOnce("Failed to write file '/p/a': Read-only file system (os error 30)");
    await t.act(() => t.api().saveFile('/p/a'));
    expect(t.tab('/p/a')).toMatchObject({
      dirty: true,
      saveError: `"a" was not saved: Failed to write file '/p/a': Read-only file system (os error 30)`,
    });
    await t.act(() => t.api().saveFile('/p/a'));
    expect(t.tab('/p/a')).toMatchObject({ dirty: false, saveError: null, saved: 'v2' });
  });

  it('saves every unsaved tab and reports whether all were saved', async () => {
    disk.bytes['/p/a'] = enc('a');
    disk.bytes['/p/b'] = enc('b');
    const t = setup();
    await t.act(() => t.api().openFile('/p/a'));
    await t.act(() => t.api().openFile('/p/b'));
    await t.act(() => t.api().updateTabContent('/p/a', 'a2'));
    await t.act(() => t.api().updateTabContent('/p/b', 'b2'));
    disk.write.mockImplementation(async (path) => {
      if (path === '/p/b') throw 'No space left on device (os error 28)';
    });
    let all: boolean | undefined;
    await t.act(async () => {
      all = await t.api().saveAll();
    });
    expect(all).toBe(false);
    expect(disk.write.mock.calls.map((c) => c[0])).toEqual(['/p/a', '/p/b']);
    expect(t.tab('/p/a')?.dirty).toBe(false);
    expect(t.tab('/p/b')).toMatchObject({
      dirty: true,
      saveError: '"b" was not saved: No space left on device (os error 28)',
    });
  });

  it('counts saves under way and lets a close wait for them, a bounded time', async () => {
    disk.bytes['/p/a'] = enc('a');
    const t = setup();
    await t.act(() => t.api().openFile('/p/a'));
    await t.act(() => t.api().updateTabContent('/p/a', 'a2'));
    const write = deferred();
    disk.write.mockReturnValueOnce(write.promise);
    let saving: Promise<void> | undefined;
    await t.act(() => {
      saving = t.api().saveFile('/p/a');
    });
    expect(t.api().savesInFlight).toBe(1);
    let waited: boolean | undefined;
    await t.act(async () => {
      waited = await t.api().waitForSaves(20);
    });
    expect(waited).toBe(false);
    const wait = t.api().waitForSaves(5000);
    await t.act(async () => {
      write.resolve();
      await saving;
    });
    expect(await wait).toBe(true);
    expect(t.api().savesInFlight).toBe(0);
    expect(t.tab('/p/a')?.dirty).toBe(false);
  });
});
