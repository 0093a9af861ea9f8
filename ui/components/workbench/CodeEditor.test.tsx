import { act, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

// The wrapper is a stand-in that counts its editors; the engine module says
// whether it is loaded and loads it.
const engine = vi.hoisted(() => ({
  // biome-ignore lint/suspicious/noExplicitAny: the stand-in wrapper module
  loaded: null as any,
  load: vi.fn(),
  mounts: [] as string[],
}));
vi.mock('./editor-engine', () => ({
  loadedEditor: () => engine.loaded,
  loadEditorModule: engine.load,
}));

function fakeWrapper(name: string) {
  return {
    default: ({ value }: { value?: string }) => {
      useEffect(() => {
        engine.mounts.push(name);
      }, []);
      return <div data-testid="editor">{`${name}: ${value}`}</div>;
    },
  };
}

import { CodeEditor } from './CodeEditor';

beforeEach(() => {
  engine.loaded = null;
  engine.load.mockReset();
  engine.mounts = [];
});

describe('CodeEditor', () => {
  it('shows the editor in its first commit once the wrapper is loaded', () => {
    engine.loaded = fakeWrapper('warm');
    render(<CodeEditor value="a" />);
    expect(screen.getByTestId('editor').textContent).toBe('warm: a');
    expect(engine.load).not.toHaveBeenCalled();
  });

  it('loads the wrapper when it is not, and keeps its editor when the wrapper is loaded later', async () => {
    const lazy = fakeWrapper('lazy');
    engine.load.mockResolvedValue(lazy);
    const { rerender } = render(<CodeEditor value="a" />);
    expect(await screen.findByTestId('editor')).toBeTruthy();
    engine.loaded = fakeWrapper('other');
    await act(async () => rerender(<CodeEditor value="b" />));
    expect(screen.getByTestId('editor').textContent).toBe('lazy: b');
    expect(engine.mounts).toEqual(['lazy']);
  });
});
