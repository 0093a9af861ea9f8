'use client';

// The code editor: the Monaco wrapper, loaded on first use and on the client
// only (the engine itself is usually evaluated ahead, editor-engine.ts). Kept
// in its own module so the pane's tests can replace it.

import dynamic from 'next/dynamic';
import { loadEditorModule } from './editor-engine';

export const CodeEditor = dynamic(async () => (await loadEditorModule()).default, { ssr: false });

export default CodeEditor;
