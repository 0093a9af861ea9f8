import { describe, expect, it, vi } from 'vitest';
import { EDITOR_OPTIONS, EDITOR_THEME, warmUpEditor, type WarmUpEngine } from './editor-engine';

function fakeEngine(fail = false) {
  const seen: { attached: boolean; hidden: boolean; options: Record<string, unknown> }[] = [];
  const editorDispose = vi.fn();
  const modelDispose = vi.fn();
  const engine: WarmUpEngine = {
    editor: {
      create: (host, options) => {
        seen.push({ attached: host.isConnected, hidden: host.style.visibility === 'hidden', options });
        if (fail) throw new Error('no editor');
        return { dispose: editorDispose, getModel: () => ({ dispose: modelDispose }) };
      },
    },
  };
  return { engine, seen, editorDispose, modelDispose };
}

describe('warmUpEditor', () => {
  it('mounts one editor out of sight with the pane options and leaves nothing behind', () => {
    const before = document.body.childElementCount;
    const { engine, seen, editorDispose, modelDispose } = fakeEngine();
    warmUpEditor(engine);
    expect(seen).toHaveLength(1);
    expect(seen[0].attached).toBe(true);
    expect(seen[0].hidden).toBe(true);
    expect(seen[0].options).toMatchObject({ fontSize: EDITOR_OPTIONS.fontSize, theme: EDITOR_THEME });
    expect(editorDispose).toHaveBeenCalledTimes(1);
    expect(modelDispose).toHaveBeenCalledTimes(1);
    expect(document.body.childElementCount).toBe(before);
  });

  it('takes its host away when the editor cannot be made', () => {
    const before = document.body.childElementCount;
    expect(() => warmUpEditor(fakeEngine(true).engine)).toThrow('no editor');
    expect(document.body.childElementCount).toBe(before);
  });
});
