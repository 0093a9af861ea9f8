import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '@/test-support/deferred';
import type { ProjectFile } from '@/lib/workspace-files';

const fsMock = vi.hoisted(() => ({ listProjectFiles: vi.fn<(root: string) => Promise<ProjectFile[]>>() }));
vi.mock('@/lib/workspace-files', () => ({ listProjectFiles: fsMock.listProjectFiles }));

import { forgetProjectFiles } from '@/lib/project-file-index';
import { PREFETCH_DELAY_MS, QuickOpen, ROW_HEIGHT, type QuickOpenProps } from './QuickOpen';
import { filterProjectFiles } from './quick-open-filter';

function file(relativePath: string, root = '/p'): ProjectFile {
  const name = relativePath.split('/').pop() as string;
  return { name, path: `${root}/${relativePath}`, relativePath };
}

const FIXTURE = [
  file('src/App.tsx'),
  file('src/lib/util.ts'),
  file('docs/my notes.md'),
  file('README.md'),
  file('package.json'),
];

describe('filter', () => {
  const names = (q: string) => filterProjectFiles(FIXTURE, q).map((f) => f.relativePath);
  it.each([
    ['', ['src/App.tsx', 'src/lib/util.ts', 'docs/my notes.md', 'README.md', 'package.json']],
    ['   ', ['src/App.tsx', 'src/lib/util.ts', 'docs/my notes.md', 'README.md', 'package.json']],
    ['APP', ['src/App.tsx']],
    ['src/lib', ['src/lib/util.ts']],
    ['src\\lib', []],
    [' notes', ['docs/my notes.md']],
    [' readme', []],
    ['.md', ['docs/my notes.md', 'README.md']],
  ])('query %j', (query, expected) => {
    expect(names(query)).toEqual(expected);
  });

  it('shows at most 50 rows in list order', () => {
    const many = Array.from({ length: 200 }, (_, i) => file(`f${String(i).padStart(3, '0')}.ts`));
    expect(filterProjectFiles(many, '').map((f) => f.name)).toEqual(many.slice(0, 50).map((f) => f.name));
    expect(filterProjectFiles(many, 'f1')).toHaveLength(50);
    expect(filterProjectFiles(many, 'f1')[0].name).toBe('f100.ts');
  });
});

function renderPalette(overrides: Partial<QuickOpenProps> = {}) {
  const props: QuickOpenProps = {
    open: true,
    rootPath: '/p',
    onClose: vi.fn(),
    onSelectFile: vi.fn(),
    onOpenFolder: vi.fn(),
    ...overrides,
  };
  return { props, ...render(<QuickOpen {...props} />) };
}

const rows = () => screen.queryAllByRole('option');
const selected = () => rows().findIndex((r) => r.getAttribute('aria-selected') === 'true');
const key = (k: string) => fireEvent.keyDown(window, { key: k });

beforeEach(() => {
  forgetProjectFiles();
  fsMock.listProjectFiles.mockReset();
  fsMock.listProjectFiles.mockResolvedValue(FIXTURE);
});

describe('palette', () => {
  it('lists the root while indexing, then shows rows and the file count', async () => {
    const listing = deferred<ProjectFile[]>();
    fsMock.listProjectFiles.mockReturnValue(listing.promise);
    renderPalette();
    expect(screen.getByText('Indexing project files…')).toBeTruthy();
    expect(screen.getByPlaceholderText('Search files by name... (Ctrl+P)')).toBeTruthy();
    await act(async () => listing.resolve(FIXTURE));
    expect(rows()).toHaveLength(5);
    expect(screen.getByText('5 project files')).toBeTruthy();
    expect(fsMock.listProjectFiles).toHaveBeenCalledWith('/p');
  });

  it('a failed listing shows no files', async () => {
    fsMock.listProjectFiles.mockRejectedValue(new Error('forbidden path: /p'));
    renderPalette();
    expect(await screen.findByText('No matching files found')).toBeTruthy();
    expect(screen.getByText('0 project files')).toBeTruthy();
  });

  it('the footer counts every file, not the rows', async () => {
    const many = Array.from({ length: 60 }, (_, i) => file(`f${i}.ts`));
    fsMock.listProjectFiles.mockResolvedValue(many);
    renderPalette();
    expect(await screen.findByText('60 project files')).toBeTruthy();
    expect(rows()[0].getAttribute('aria-setsize')).toBe('50');
  });

  it('draws the rows in view, and those further down once the list scrolls there', async () => {
    const many = Array.from({ length: 60 }, (_, i) => file(`f${i}.ts`));
    fsMock.listProjectFiles.mockResolvedValue(many);
    renderPalette();
    await screen.findByText('60 project files');
    const drawn = () => rows().map((r) => Number(r.getAttribute('aria-posinset')));
    expect(drawn()[0]).toBe(1);
    expect(drawn().length).toBeLessThan(20);
    expect(drawn()).not.toContain(50);
    const list = screen.getByRole('listbox').parentElement as HTMLElement;
    list.scrollTop = 50 * ROW_HEIGHT;
    fireEvent.scroll(list);
    expect(drawn()).toContain(50);
    expect(drawn()).not.toContain(1);
    expect(rows().find((r) => r.getAttribute('aria-posinset') === '50')?.textContent).toContain('f49.ts');
  });

  it('arrows stay within the results; typing resets the highlight', async () => {
    renderPalette();
    await screen.findByText('5 project files');
    key('ArrowUp');
    expect(selected()).toBe(0);
    for (let i = 0; i < 7; i++) key('ArrowDown');
    expect(selected()).toBe(4);
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'src' } });
    expect(selected()).toBe(0);
    key('ArrowDown');
    key('ArrowDown');
    expect(selected()).toBe(1);
  });

  it('Enter opens the highlighted file and closes; with no results it does nothing', async () => {
    const { props } = renderPalette();
    await screen.findByText('5 project files');
    key('ArrowDown');
    key('Enter');
    expect(props.onSelectFile).toHaveBeenCalledWith('/p/src/lib/util.ts');
    expect(props.onClose).toHaveBeenCalledTimes(1);

    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'zzz' } });
    key('Enter');
    expect(props.onSelectFile).toHaveBeenCalledTimes(1);
    expect(props.onClose).toHaveBeenCalledTimes(1);
  });

  it('keys are handled on the window and prevent their default', async () => {
    const { props } = renderPalette();
    await screen.findByText('5 project files');
    const outside = document.createElement('button');
    document.body.appendChild(outside);
    outside.focus();
    const escapeKey = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    outside.dispatchEvent(escapeKey);
    expect(escapeKey.defaultPrevented).toBe(true);
    expect(props.onClose).toHaveBeenCalledTimes(1);
    outside.remove();
  });

  it('pointer: hover highlights, click opens and closes; clicks inside the panel do not close', async () => {
    const { props } = renderPalette();
    await screen.findByText('5 project files');
    fireEvent.mouseEnter(rows()[3]);
    expect(selected()).toBe(3);
    fireEvent.click(screen.getByRole('textbox'));
    expect(props.onClose).not.toHaveBeenCalled();
    fireEvent.click(rows()[2]);
    expect(props.onSelectFile).toHaveBeenCalledWith('/p/docs/my notes.md');
    expect(props.onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByTestId('quick-open-backdrop'));
    expect(props.onClose).toHaveBeenCalledTimes(2);
  });

  it('every opening resets the query and lists again; closed it draws nothing', async () => {
    const { props, rerender } = renderPalette();
    await screen.findByText('5 project files');
    fireEvent.change(screen.getByRole('textbox'), { target: { value: 'app' } });
    rerender(<QuickOpen {...props} open={false} />);
    expect(screen.queryByRole('dialog')).toBeNull();
    const again = deferred<ProjectFile[]>();
    fsMock.listProjectFiles.mockReturnValue(again.promise);
    rerender(<QuickOpen {...props} open />);
    expect((screen.getByRole('textbox') as HTMLInputElement).value).toBe('');
    // The last walk's list shows at once; the new walk starts once that frame
    // is drawn, then its list replaces the shown one.
    expect(screen.queryByText('Indexing project files…')).toBeNull();
    expect(screen.getByText('5 project files')).toBeTruthy();
    expect(fsMock.listProjectFiles).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(fsMock.listProjectFiles).toHaveBeenCalledTimes(2));
    await act(async () => again.resolve([...FIXTURE, file('new.ts')]));
    expect(screen.getByText('6 project files')).toBeTruthy();
    expect(rows().map((r) => r.textContent)).toContain('new.tsnew.ts');
    expect(fsMock.listProjectFiles).toHaveBeenCalledTimes(2);
  });

  it('walks a root ahead of its first opening, once, and shows that list when it opens', async () => {
    vi.useFakeTimers();
    try {
      const { props, rerender } = renderPalette({ open: false });
      expect(fsMock.listProjectFiles).not.toHaveBeenCalled();
      await act(async () => vi.advanceTimersByTime(PREFETCH_DELAY_MS));
      expect(fsMock.listProjectFiles).toHaveBeenCalledTimes(1);
      expect(fsMock.listProjectFiles).toHaveBeenCalledWith('/p');
      fsMock.listProjectFiles.mockReturnValue(new Promise(() => undefined)); // the opening's walk never ends
      rerender(<QuickOpen {...props} open />);
      expect(screen.queryByText('Indexing project files…')).toBeNull();
      expect(rows()).toHaveLength(5);
      await act(async () => vi.advanceTimersByTime(50)); // the opening's frame, then its walk
      // A new root is walked ahead; one already walked is not walked again ahead of time.
      rerender(<QuickOpen {...props} open={false} rootPath="/q" />);
      await act(async () => vi.advanceTimersByTime(PREFETCH_DELAY_MS));
      rerender(<QuickOpen {...props} open={false} rootPath="/p" />);
      await act(async () => vi.advanceTimersByTime(PREFETCH_DELAY_MS * 2));
      expect(fsMock.listProjectFiles.mock.calls.map((c) => c[0])).toEqual(['/p', '/p', '/q']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('an opening before the walk ahead is due leaves nothing for it to walk', async () => {
    vi.useFakeTimers();
    try {
      const listing = deferred<ProjectFile[]>();
      fsMock.listProjectFiles.mockReturnValue(listing.promise);
      const { props, rerender } = renderPalette();
      await act(async () => listing.resolve(FIXTURE));
      expect(screen.getByText('5 project files')).toBeTruthy();
      rerender(<QuickOpen {...props} open={false} />);
      await act(async () => vi.advanceTimersByTime(PREFETCH_DELAY_MS * 2));
      expect(fsMock.listProjectFiles).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('focuses the search field shortly after opening', async () => {
    vi.useFakeTimers();
    try {
      renderPalette();
      expect(document.activeElement).not.toBe(screen.getByRole('textbox'));
      await act(async () => vi.advanceTimersByTime(50));
      expect(document.activeElement).toBe(screen.getByRole('textbox'));
    } finally {
      vi.useRealTimers();
    }
  });

  it('drops the listing of a root that was replaced while it ran', async () => {
    const slow = deferred<ProjectFile[]>();
    const fast = deferred<ProjectFile[]>();
    fsMock.listProjectFiles.mockImplementation((root) => (root === '/old' ? slow.promise : fast.promise));
    const { props, rerender } = renderPalette({ rootPath: '/old' });
    rerender(<QuickOpen {...props} rootPath="/new" />);
    await act(async () => fast.resolve([file('current.ts', '/new')]));
    await act(async () => slow.resolve([file('stale1.ts', '/old'), file('stale2.ts', '/old')]));
    expect(rows().map((r) => r.textContent)).toEqual(['current.tscurrent.ts']);
    expect(screen.getByText('1 project files')).toBeTruthy();
  });

  it('without a root: its placeholder, and the folder button closes before it opens the picker', () => {
    const order: string[] = [];
    renderPalette({
      rootPath: null,
      onClose: () => order.push('close'),
      onOpenFolder: () => order.push('open folder'),
    });
    expect(fsMock.listProjectFiles).not.toHaveBeenCalled();
    expect(screen.getByPlaceholderText('Search files...')).toBeTruthy();
    expect(screen.getByText('No project folder opened yet.')).toBeTruthy();
    fireEvent.click(screen.getByText('Choose Project Folder…'));
    expect(order).toEqual(['close', 'open folder']);
  });

  it('without a root and without a folder callback there is no button', () => {
    renderPalette({ rootPath: null, onOpenFolder: undefined });
    expect(screen.queryByText('Choose Project Folder…')).toBeNull();
  });
});
