// The editor's engine (Monaco): its React wrapper is loaded on first use and
// on the client only, and the engine's own script (3.7 MB, evaluated in one
// go) is loaded and evaluated once the workbench is idle, so that the first
// file opened does not freeze the page while it is evaluated. An editor is
// then mounted out of sight with a page of code, rendered over a few frames,
// kept a moment and dropped: the engine's style sheet, its font measurements,
// its widgets' first layout, the first run of its line rendering and of the
// work an editor schedules after it shows are paid for there, not in the
// rounds that show the first file (that frame took 95-100 ms with nothing
// warmed; an empty editor dropped at once still left 50-95 ms rounds while
// the first file's editor rendered its lines and started its helpers).

import { whenIdle } from '@/lib/idle';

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
let loadedEditorModule: EditorModule | null = null;

/** The wrapper, its loader pointed at the page's own copy of the engine. */
export function loadEditorModule(): Promise<EditorModule> {
  editorModule ??= import('@monaco-editor/react').then((mod) => {
    // Must be set before the first editor asks the loader for the engine.
    mod.loader.config({ paths: { vs: MONACO_BASE_PATH } });
    loadedEditorModule = mod;
    return mod;
  });
  return editorModule;
}

/** The wrapper once loaded (the warm-up loads it), else null. */
export function loadedEditor(): EditorModule | null {
  return loadedEditorModule;
}

/** The part of the engine the warm-up uses. */
export type WarmUpEngine = {
  editor: {
    create: (
      host: HTMLElement,
      options: Record<string, unknown>,
    ) => {
      dispose: () => void;
      getModel: () => { dispose: () => void } | null;
      setScrollTop: (top: number) => void;
      render: (forceRedraw?: boolean) => void;
    };
  };
};

/** What the warm-up editor shows: a page of code, longer than its view, so scrolling it renders new lines. */
export const WARM_UP_TEXT = Array.from(
  { length: 40 },
  (_, i) =>
    `export function step${i}(items: readonly string[], limit = ${i}): string[] {\n` +
    `  // keeps the first ${i} items that are not empty\n` +
    `  return items.filter((item) => item.trim() !== '').slice(0, limit);\n}\n`,
).join('\n');
/** Frames over which the warm-up editor renders, each scrolled elsewhere (one render a frame keeps each round short). */
export const WARM_UP_FRAMES = 12;
/** How long it is kept after them, so the work an editor schedules after it shows runs once. */
export const WARM_UP_HOLD_MS = 1000;
const WARM_UP_SCROLL_PX = 240;

const nextFrame = () =>
  new Promise<void>((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => resolve());
    else setTimeout(resolve, 16);
  });
const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
/** Longest wait for an idle moment before each of the warm-up's steps. */
const WARM_UP_STEP_IDLE_LIMIT_MS = 2000;
// Each step of the warm-up at an idle moment of its own: what an input asked for meanwhile (a
// conversation opened just after start) goes first.
const idleMoment = () => new Promise<void>((resolve) => whenIdle(resolve, WARM_UP_STEP_IDLE_LIMIT_MS));
const idleFrame = async () => {
  await idleMoment();
  await nextFrame();
};

/**
 * Mounts an editor in a host of the pane's size out of sight, renders it over
 * a few frames, keeps it a moment and drops it with its model and host.
 */
export async function warmUpEditor(
  engine: WarmUpEngine,
  doc: Document = document,
  frame: () => Promise<void> = nextFrame,
  wait: (ms: number) => Promise<void> = delay,
): Promise<void> {
  const host = doc.createElement('div');
  host.setAttribute('aria-hidden', 'true');
  host.style.cssText = 'position:fixed;left:-10000px;top:0;width:800px;height:600px;visibility:hidden;contain:strict';
  doc.body.appendChild(host);
  let editor: ReturnType<WarmUpEngine['editor']['create']> | null = null;
  try {
    editor = engine.editor.create(host, {
      ...EDITOR_OPTIONS,
      automaticLayout: false,
      value: WARM_UP_TEXT,
      theme: EDITOR_THEME,
    });
    for (let k = 1; k <= WARM_UP_FRAMES; k++) {
      await frame();
      editor.setScrollTop((k % 6) * WARM_UP_SCROLL_PX);
      editor.render(true);
    }
    await wait(WARM_UP_HOLD_MS);
  } finally {
    const model = editor?.getModel();
    editor?.dispose();
    model?.dispose();
    host.remove();
  }
}

/** Loads and evaluates the engine, as the first editor would (the loader keeps it for every editor), and warms it up. */
export async function prepareEditorEngine(): Promise<void> {
  const mod = await loadEditorModule();
  const engine = (await mod.loader.init()) as unknown as WarmUpEngine;
  // A task of its own: the engine's evaluation was one long round already.
  await idleMoment();
  await warmUpEditor(engine, document, idleFrame);
}
