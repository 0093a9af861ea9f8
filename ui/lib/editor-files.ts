// Files as the editor opens and saves them. Whether a file can be edited is
// decided on its exact bytes: only a file that decodes cleanly as UTF-8 and
// holds no NUL byte is editable. Anything else (a binary, another encoding)
// opens read-only and is never written back, since its lossy text would
// replace the bytes on disk. A leading byte-order mark is kept on save.

import { toMessage } from '@/lib/errors';
import { INVALID_UTF8_TEXT, readFileBytes, saveTextFile } from '@/lib/workspace-files';

export type EditorFile = {
  /** The text shown (without a byte-order mark). */
  text: string;
  /** The file began with a UTF-8 byte-order mark, written back on save. */
  bom: boolean;
  /** Why the file is read-only, or null when it can be edited and saved. */
  notice: string | null;
};

export const NOT_TEXT_NOTICE =
  'Not UTF-8 text (binary or another encoding): shown read-only, so its bytes stay as they are.';
export const NOT_SHOWN_NOTICE =
  'Not UTF-8 text (binary or another encoding): it cannot be shown here, and it is never saved from here.';

const BOM = [0xef, 0xbb, 0xbf];

function startsWithBom(bytes: Uint8Array): boolean {
  return bytes.length >= 3 && BOM.every((b, i) => bytes[i] === b);
}

/** What the editor makes of a file's bytes. */
export function decodeEditorBytes(bytes: Uint8Array): EditorFile {
  const bom = startsWithBom(bytes);
  const body = bom ? bytes.subarray(3) : bytes;
  if (!body.includes(0)) {
    try {
      return { text: new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(body), bom, notice: null };
    } catch {
      // not UTF-8: shown lossily below, read-only
    }
  }
  return { text: new TextDecoder('utf-8').decode(bytes), bom: false, notice: NOT_TEXT_NOTICE };
}

/** Reads a file for the editor; rejects as the file facility does. */
export async function readEditorFile(path: string): Promise<EditorFile> {
  let bytes: Uint8Array;
  try {
    bytes = await readFileBytes(path);
  } catch (err) {
    // The workspace command refuses what is not UTF-8 without giving its bytes.
    if (toMessage(err).endsWith(INVALID_UTF8_TEXT)) return { text: '', bom: false, notice: NOT_SHOWN_NOTICE };
    throw err;
  }
  return decodeEditorBytes(bytes);
}

/** Writes the editor's text, with the byte-order mark the file had: one command per save. */
export async function writeEditorFile(path: string, text: string, bom: boolean): Promise<void> {
  await saveTextFile(path, bom ? `\uFEFF${text}` : text);
}
