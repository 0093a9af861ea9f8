import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

// The stand-in editor records its props and hands onMount a fake editor whose
// registered commands the test can run.
const editor = vi.hoisted(() => ({
  props: [] as Record<string, unknown>[],
  mounts: 0,
  commands: [] as { keybinding: number; handler: () => void }[],
}));
vi.mock('@/components/workbench/CodeEditor', async () => {
  const React = await import('react');
  return {
    CodeEditor: (props: Record<string, unknown>) => {
      editor.props.push(props);
      const onMount = props.onMount as (e: unknown, m: unknown) => void;
      // A real editor mounts once per instance; so does this one.
      React.useEffect(() => {
        editor.mounts++;
        onMount(
          {
            addCommand: (keybinding: number, handler: () => void) => editor.commands.push({ keybinding, handler }),
            getContainerDomNode: () => document.createElement('div'),
          },
          { KeyMod: { CtrlCmd: 2048 }, KeyCode: { KeyS: 49 } },
        );
      }, []);
      return <div data-testid="code-editor">{String(props.value)}</div>;
    },
  };
});

import { EditorPane, EMPTY_EDITOR_TEXT, type EditorPaneProps } from './EditorPane';

const TABS = [
  { path: '/w/a/index.ts', content: 'a', dirty: false },
  { path: '/w/b/index.ts', content: 'b', dirty: true },
  { path: 'C:\\w\\lib.rs', content: 'fn', dirty: false },
];

function renderPane(overrides: Partial<EditorPaneProps> = {}) {
  const props: EditorPaneProps = {
    tabs: TABS,
    activePath: TABS[0].path,
    onSelectTab: vi.fn(),
    onCloseTab: vi.fn(),
    onChange: vi.fn(),
    onSave: vi.fn(),
    ...overrides,
  };
  return { props, ...render(<EditorPane {...props} />) };
}

const lastProps = () => editor.props[editor.props.length - 1];

beforeEach(() => {
  editor.props = [];
  editor.mounts = 0;
  editor.commands = [];
});

describe('tab strip', () => {
  it('labels by file name, keeps same-named files apart and marks unsaved ones', () => {
    renderPane();
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((t) => t.textContent)).toEqual(['index.ts', 'index.ts •', 'lib.rs']);
    expect(tabs.map((t) => t.getAttribute('aria-selected'))).toEqual(['true', 'false', 'false']);
  });

  it('a click selects; the close button closes without selecting', () => {
    const { props } = renderPane();
    fireEvent.click(screen.getAllByRole('tab')[1]);
    expect(props.onSelectTab).toHaveBeenCalledWith('/w/b/index.ts');
    fireEvent.click(screen.getAllByRole('button', { name: 'Close index.ts' })[1]);
    expect(props.onCloseTab).toHaveBeenCalledWith('/w/b/index.ts');
    expect(props.onSelectTab).toHaveBeenCalledTimes(1);
  });

  it('without an active tab shows the empty text and no editor', () => {
    renderPane({ activePath: '/nowhere' });
    expect(screen.getByText(EMPTY_EDITOR_TEXT)).toBeTruthy();
    expect(screen.queryByTestId('code-editor')).toBeNull();
  });
});

describe('editor', () => {
  it('gets the active tab with its language, theme and options', () => {
    renderPane({ activePath: 'C:\\w\\lib.rs' });
    expect(lastProps()).toMatchObject({
      path: 'C:\\w\\lib.rs',
      language: 'rust',
      value: 'fn',
      theme: 'vs-dark',
      options: {
        fontSize: 13,
        minimap: { enabled: false },
        automaticLayout: true,
        scrollBeyondLastLine: false,
        padding: { top: 12 },
      },
    });
  });

  it('reports edits with the active path, empty text when the editor has none', () => {
    const { props } = renderPane({ activePath: '/w/b/index.ts' });
    const onChange = lastProps().onChange as (v?: string) => void;
    onChange('typed');
    onChange(undefined);
    expect(props.onChange).toHaveBeenNthCalledWith(1, '/w/b/index.ts', 'typed');
    expect(props.onChange).toHaveBeenNthCalledWith(2, '/w/b/index.ts', '');
  });

  it('Ctrl+S saves the active path through the latest handler', () => {
    const first = vi.fn();
    const latest = vi.fn();
    const { props, rerender } = renderPane({ onSave: first });
    expect(editor.commands).toHaveLength(1);
    expect(editor.commands[0].keybinding).toBe(2048 | 49);
    rerender(<EditorPane {...props} onSave={latest} />);
    expect(editor.mounts).toBe(1);
    editor.commands[0].handler();
    expect(first).not.toHaveBeenCalled();
    expect(latest).toHaveBeenCalledWith('/w/a/index.ts');
  });

  it('a new instance per active tab; an outside change keeps the instance', () => {
    const { props, rerender } = renderPane();
    rerender(<EditorPane {...props} tabs={[{ ...TABS[0], content: 'reloaded' }, TABS[1], TABS[2]]} />);
    expect(editor.mounts).toBe(1);
    expect(screen.getByTestId('code-editor').textContent).toBe('reloaded');
    rerender(<EditorPane {...props} activePath={TABS[1].path} />);
    expect(editor.mounts).toBe(2);
    expect(screen.getByTestId('code-editor').textContent).toBe('b');
    editor.commands[1].handler();
    expect(props.onSave).toHaveBeenCalledWith('/w/b/index.ts');
  });
});

describe('what the active tab says about its file', () => {
  it('a file that is not UTF-8 text: a notice over a read-only editor', () => {
    renderPane({ tabs: [{ ...TABS[0], notice: 'Not UTF-8 text' }, TABS[1]] });
    expect(screen.getByRole('note').textContent).toBe('Not UTF-8 text');
    expect(lastProps().options).toMatchObject({ readOnly: true, fontSize: 13 });
  });

  it('a failed save: its reason in the pane and on the tab, dismissable', () => {
    const onDismissSaveError = vi.fn();
    const failed = { ...TABS[1], saveError: '"index.ts" was not saved: Permission denied (os error 13)' };
    renderPane({ tabs: [TABS[0], failed], activePath: failed.path, onDismissSaveError });
    expect(screen.getByRole('alert').textContent).toContain('Permission denied (os error 13)');
    expect(screen.getAllByRole('tab')[1].getAttribute('title')).toBe(failed.saveError);
    expect(lastProps().options).not.toHaveProperty('readOnly');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(onDismissSaveError).toHaveBeenCalledWith(failed.path);
  });

  it('an ordinary tab shows neither', () => {
    renderPane();
    expect(screen.queryByRole('note')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('tab strip scrolling', () => {
  it('has no scroll bar of its own and moves sideways with the wheel when the tabs overflow', () => {
    renderPane();
    const strip = screen.getByRole('tablist');
    expect(strip.className).toContain('[scrollbar-width:none]');
    Object.defineProperty(strip, 'scrollWidth', { value: 900 });
    Object.defineProperty(strip, 'clientWidth', { value: 300 });
    const wheel = new WheelEvent('wheel', { deltaY: 120, cancelable: true });
    strip.dispatchEvent(wheel);
    expect(strip.scrollLeft).toBe(120);
    expect(wheel.defaultPrevented).toBe(true);
  });
});
