import { beforeEach, describe, expect, it, vi } from 'vitest';

const files = vi.hoisted(() => ({ readFileBytes: vi.fn(), saveTextFile: vi.fn() }));
vi.mock('@/lib/workspace-files', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/lib/workspace-files')>()),
  readFileBytes: files.readFileBytes,
  saveTextFile: files.saveTextFile,
}));

import { decodeEditorBytes, NOT_SHOWN_NOTICE, NOT_TEXT_NOTICE, readEditorFile, writeEditorFile } from './editor-files';

const bytes = (...parts: (number[] | string)[]) =>
  Uint8Array.from(parts.flatMap((p) => (typeof p === 'string' ? [...new TextEncoder().encode(p)] : p)));

beforeEach(() => vi.resetAllMocks());

describe('decodeEditorBytes', () => {
  it.each([
    { name: 'plain UTF-8', input: bytes('héllo ✓\n'), text: 'héllo ✓\n', bom: false, editable: true },
    { name: 'empty', input: bytes(), text: '', bom: false, editable: true },
    { name: 'CRLF line ends kept', input: bytes('a\r\nb\r\n'), text: 'a\r\nb\r\n', bom: false, editable: true },
    {
      name: 'byte-order mark',
      input: bytes([0xef, 0xbb, 0xbf], 'x = 1\n'),
      text: 'x = 1\n',
      bom: true,
      editable: true,
    },
    { name: 'a lone mark', input: bytes([0xef, 0xbb, 0xbf]), text: '', bom: true, editable: true },
    {
      name: 'invalid sequence c3 28',
      input: bytes('a', [0xc3, 0x28], 'b'),
      text: 'a\uFFFD(b',
      bom: false,
      editable: false,
    },
    { name: 'UTF-16 mark ff fe', input: bytes([0xff, 0xfe], 'a'), text: '\uFFFD\uFFFDa', bom: false, editable: false },
    { name: 'cut multi-byte end', input: bytes('ok', [0xe2, 0x9c]), text: 'ok\uFFFD', bom: false, editable: false },
    {
      name: 'NUL bytes of a binary',
      input: bytes([0x7f], 'ELF', [0, 0, 1]),
      text: '\x7fELF\0\0\x01',
      bom: false,
      editable: false,
    },
    { name: 'mark then invalid', input: bytes([0xef, 0xbb, 0xbf, 0xff]), text: '\uFFFD', bom: false, editable: false },
  ])('$name', ({ input, text, bom, editable }) => {
    expect(decodeEditorBytes(input)).toEqual({ text, bom, notice: editable ? null : NOT_TEXT_NOTICE });
  });
});

describe('readEditorFile and writeEditorFile', () => {
  it('reads the bytes; a file the workspace command refuses as not UTF-8 opens read-only without text', async () => {
    files.readFileBytes.mockResolvedValueOnce(bytes([0xef, 0xbb, 0xbf], 'a'));
    await expect(readEditorFile('/p/a')).resolves.toEqual({ text: 'a', bom: true, notice: null });
    files.readFileBytes.mockRejectedValueOnce("Failed to read file '/p/ls': stream did not contain valid UTF-8");
    await expect(readEditorFile('/p/ls')).resolves.toEqual({ text: '', bom: false, notice: NOT_SHOWN_NOTICE });
    files.readFileBytes.mockRejectedValueOnce("Failed to read file '/p/x': No such file or directory (os error 2)");
    await expect(readEditorFile('/p/x')).rejects.toBe(
      "Failed to read file '/p/x': No such file or directory (os error 2)",
    );
  });

  it('writes the byte-order mark back only where the file had one', async () => {
    files.saveTextFile.mockResolvedValue(undefined);
    await writeEditorFile('/p/a', 'x', true);
    await writeEditorFile('/p/b', 'y', false);
    expect(files.saveTextFile.mock.calls).toEqual([
      ['/p/a', '\uFEFFx'],
      ['/p/b', 'y'],
    ]);
  });
});
