import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
// @ts-expect-error -- a plain ES module without type declarations
import { syncMonacoAssets } from './next.config.mjs';

const made: string[] = [];
function tempDir(): string {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'vexal-monaco-'));
  made.push(d);
  return d;
}
function write(root: string, rel: string, text: string) {
  fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
  fs.writeFileSync(path.join(root, rel), text);
}
const read = (root: string, rel: string) => fs.readFileSync(path.join(root, rel), 'utf8');

afterEach(() => {
  for (const d of made.splice(0)) fs.rmSync(d, { recursive: true, force: true });
});

describe('copying the editor engine into the export', () => {
  it('mirrors the engine folder and changes nothing on a second run', () => {
    const src = tempDir();
    const dst = path.join(tempDir(), 'public', 'monaco', 'vs');
    write(src, 'loader.js', 'loader');
    write(src, 'editor/editor.main.js', 'main');
    write(src, 'assets/editor.worker.js', 'worker');
    expect(syncMonacoAssets(src, dst)).toEqual({ files: 3, copied: 3 });
    expect(read(dst, 'editor/editor.main.js')).toBe('main');
    expect(syncMonacoAssets(src, dst)).toEqual({ files: 3, copied: 0 });
  });

  it('replaces changed files and removes files the engine no longer has', () => {
    const src = tempDir();
    const dst = tempDir();
    write(src, 'loader.js', 'loader v2');
    write(dst, 'loader.js', 'loader');
    write(dst, 'old-chunk.js', 'stale');
    expect(syncMonacoAssets(src, dst)).toEqual({ files: 1, copied: 1 });
    expect(read(dst, 'loader.js')).toBe('loader v2');
    expect(fs.existsSync(path.join(dst, 'old-chunk.js'))).toBe(false);
    expect(fs.readdirSync(dst)).toEqual(['loader.js']);
  });

  it('fails with a clear message when the engine is not installed', () => {
    expect(() => syncMonacoAssets(path.join(tempDir(), 'none'), tempDir())).toThrow(/monaco-editor is not installed/);
  });
});
