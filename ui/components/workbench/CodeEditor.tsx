'use client';

// The code editor: the Monaco wrapper, loaded on first use and on the client
// only (the engine itself is usually evaluated ahead, editor-engine.ts). Kept
// in its own module so the pane's tests can replace it.

import { type ComponentProps, useState } from 'react';
import dynamic from 'next/dynamic';
import { loadedEditor, loadEditorModule } from './editor-engine';

const LazyEditor = dynamic(async () => (await loadEditorModule()).default, { ssr: false });

type EditorProps = ComponentProps<typeof LazyEditor>;

/**
 * Once the wrapper is loaded (the warm-up loads it ahead), it renders at once:
 * through the lazy component, the first file's editor waited for React to
 * reveal the suspended pane, 300 ms after its placeholder showed. Chosen once
 * per editor: a change of component would make a new editor and lose the
 * cursor and the undo history.
 */
export function CodeEditor(props: EditorProps) {
  const [Editor] = useState(() => loadedEditor()?.default ?? LazyEditor);
  return <Editor {...props} />;
}

export default CodeEditor;
