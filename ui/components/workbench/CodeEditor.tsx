'use client';

// The code editor: the Monaco wrapper, loaded on first use and on the client
// only. Kept in its own module so the pane's tests can replace it.

import dynamic from 'next/dynamic';

/**
 * Where the engine's files are served from: the page's own origin, because
 * the content security policy admits scripts and workers from nowhere else.
 * The build copies monaco-editor's min/vs tree there (next.config.mjs).
 */
export const MONACO_BASE_PATH = '/monaco/vs';

export const CodeEditor = dynamic(
  async () => {
    const mod = await import('@monaco-editor/react');
    // Must be set before the first editor asks the loader for the engine.
    mod.loader.config({ paths: { vs: MONACO_BASE_PATH } });
    return mod.default;
  },
  { ssr: false },
);

export default CodeEditor;
