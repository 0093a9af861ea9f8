// The editor's engine (Monaco): its React wrapper is loaded on first use and
// on the client only, and the engine's own script (3.7 MB, evaluated in one
// go) is loaded and evaluated once the workbench is idle, so that the first
// file opened does not freeze the page while it is evaluated.

/**
 * Where the engine's files are served from: the page's own origin, because
 * the content security policy admits scripts and workers from nowhere else.
 * The build copies monaco-editor's min/vs tree there (next.config.mjs).
 */
export const MONACO_BASE_PATH = '/monaco/vs';

type EditorModule = typeof import('@monaco-editor/react');
let editorModule: Promise<EditorModule> | null = null;

/** The wrapper, its loader pointed at the page's own copy of the engine. */
export function loadEditorModule(): Promise<EditorModule> {
  editorModule ??= import('@monaco-editor/react').then((mod) => {
    // Must be set before the first editor asks the loader for the engine.
    mod.loader.config({ paths: { vs: MONACO_BASE_PATH } });
    return mod;
  });
  return editorModule;
}

/** Loads and evaluates the engine, as the first editor would; the loader keeps it for every editor. */
export async function prepareEditorEngine(): Promise<void> {
  const mod = await loadEditorModule();
  await mod.loader.init();
}
