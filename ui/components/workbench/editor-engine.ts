// The editor's engine (Monaco): its React wrapper is loaded on first use and
// on the client only, and the engine's own script (3.7 MB, evaluated in one
// go) is loaded and evaluated once the workbench is idle, so that the first
// file opened does not freeze the page while it is evaluated. An editor is
// then mounted once out of sight and dropped: the engine's style sheet, its
// font measurements and its widgets' first layout are paid for there, not in
// the frame that shows the first file (that frame took 95-100 ms without it).

/**
 * Where the engine's files are served from: the page's own origin, because
 * the content security policy admits scripts and workers from nowhere else.
 * The build copies monaco-editor's min/vs tree there (next.config.mjs).
 */
export const MONACO_BASE_PATH = '/monaco/vs';

/** The options of every editor of the pane; the warm-up mounts its editor with them, so it measures the same font. */
export const EDITOR_OPTIONS = {
  fontSize: 13,
  minimap: { enabled: false },
  automaticLayout: true,
  scrollBeyondLastLine: false,
  padding: { top: 12 },
} as const;

/** The editors' theme. */
export const EDITOR_THEME = 'vs-dark';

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

/** The part of the engine the warm-up uses. */
export type WarmUpEngine = {
  editor: {
    create: (
      host: HTMLElement,
      options: Record<string, unknown>,
    ) => { dispose: () => void; getModel: () => { dispose: () => void } | null };
  };
};

/**
 * Mounts an editor in a host of the pane's size out of sight, lets it lay
 * itself out, and drops it with its model and host.
 */
export function warmUpEditor(engine: WarmUpEngine, doc: Document = document): void {
  const host = doc.createElement('div');
  host.setAttribute('aria-hidden', 'true');
  host.style.cssText = 'position:fixed;left:-10000px;top:0;width:800px;height:600px;visibility:hidden;contain:strict';
  doc.body.appendChild(host);
  try {
    const editor = engine.editor.create(host, {
      ...EDITOR_OPTIONS,
      automaticLayout: false,
      value: '',
      theme: EDITOR_THEME,
    });
    const model = editor.getModel();
    editor.dispose();
    model?.dispose();
  } finally {
    host.remove();
  }
}

/** Loads and evaluates the engine, as the first editor would (the loader keeps it for every editor), and warms it up. */
export async function prepareEditorEngine(): Promise<void> {
  const mod = await loadEditorModule();
  const engine = (await mod.loader.init()) as unknown as WarmUpEngine;
  // A task of its own: the engine's evaluation was one long round already.
  await new Promise((resolve) => setTimeout(resolve, 0));
  warmUpEditor(engine);
}
