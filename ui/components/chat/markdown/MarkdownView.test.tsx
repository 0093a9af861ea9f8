import { act, fireEvent, render, screen } from '@testing-library/react';
import hljs from 'highlight.js';
import Markdown from 'react-markdown';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeIntersectionObserver } from '@/test-support/fake-intersection-observer';
import { MARKDOWN_COMPONENTS, MarkdownView, REMARK_PLUGINS } from './MarkdownView';
import { extensionForLanguage } from './code-language';
import { NearViewRoot } from './near-view';
import { prepareMarkdown } from './prepare-markdown';

// Every render of react-markdown (one parse of its text), counted.
const markdownRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock('react-markdown', async (importOriginal) => {
  const real = await importOriginal<typeof import('react-markdown')>();
  const Counted = (options: Parameters<typeof real.default>[0]) => {
    markdownRenders.count += 1;
    return real.default(options);
  };
  return { ...real, default: Counted };
});

const block = (container: HTMLElement) => container.querySelector('[data-testid="code-block"]') as HTMLElement;
const label = (el: HTMLElement) => (el.querySelector('span.font-mono') as HTMLElement).textContent;
const downloadButton = (el: HTMLElement) => el.querySelector('button[title^="Download as"]') as HTMLButtonElement;

describe('code', () => {
  it.each([
    ['c++', 'C', 'c', 'language-c'],
    ['foo', 'FOO', 'txt', 'language-foo'],
    ['', 'CODE', 'txt', 'language-text'],
    ['Python', 'PYTHON', 'py', 'language-python'],
  ])('fence "%s" is labelled %s and downloads as .%s', (lang, shown, ext, cls) => {
    // Detection over every language is slow the first time; here only its use counts.
    const auto = vi.spyOn(hljs, 'highlightAuto').mockImplementation((code: string) => ({ value: code }) as never);
    const { container } = render(<MarkdownView content={`\`\`\`${lang}\nlet a = 1;\nlet b = 2;\n\`\`\``} />);
    const el = block(container);
    expect(label(el)).toBe(shown);
    expect(downloadButton(el).title).toBe(`Download as .${ext}`);
    expect(el.querySelector('code')?.className).toBe(`hljs ${cls}`);
    expect(el.querySelector('code')?.textContent).toBe('let a = 1;\nlet b = 2;');
    expect(auto).toHaveBeenCalledTimes(ext === 'txt' ? 1 : 0);
  });

  it('a one-line fence without a language is inline code, with no block nested in a <pre>', () => {
    const { container } = render(<MarkdownView content={'```\nnpm test\n```'} />);
    expect(block(container)).toBeNull();
    const code = container.querySelector('code');
    expect(code?.textContent).toBe('npm test');
    expect(container.querySelector('pre')).toBeNull();
  });

  it('a block is never inside a <pre>', () => {
    const { container } = render(<MarkdownView content={'```js\na\n```'} />);
    expect(container.querySelector('pre [data-testid="code-block"]')).toBeNull();
    expect(block(container).parentElement).toBe(container.firstElementChild);
  });

  it('a known language is highlighted as that language', () => {
    const { container } = render(<MarkdownView content={'```python\ndef f():\n    return 1\n```'} />);
    expect(container.querySelector('.hljs-keyword')?.textContent).toBe('def');
  });

  it('falls back to escaped text when highlighting throws', () => {
    vi.spyOn(hljs, 'highlightAuto').mockImplementation(() => {
      throw new Error('boom');
    });
    const { container } = render(<MarkdownView content={'```\n<b>&\nx\n```'} />);
    expect(container.querySelector('code')?.innerHTML).toBe('&lt;b&gt;&amp;\nx');
  });
});

describe('in a list', () => {
  // The chat's list: each block is highlighted once the observer says it came near the view.
  const lastObserver = installFakeIntersectionObserver();

  const answer = Array.from(
    { length: 40 },
    (_, i) => `Step ${i}\n\n\`\`\`ts\nconst x${i}: number = ${i};\n\`\`\``,
  ).join('\n\n');
  const highlighted = (el: Element) => el.querySelectorAll('[class^="hljs-"]').length;

  it('a long answer highlights only the blocks that come near the view, plain text of the same code until then', () => {
    const root = document.createElement('div');
    const highlight = vi.spyOn(hljs, 'highlight');
    const { container } = render(
      <NearViewRoot.Provider value={{ current: root }}>
        <MarkdownView content={answer} />
      </NearViewRoot.Provider>,
    );
    const blocks = [...container.querySelectorAll('[data-testid="code-block"]')];
    expect(blocks).toHaveLength(40);
    expect(highlight).not.toHaveBeenCalled();
    expect(highlighted(container)).toBe(0);
    expect(blocks[7].querySelector('code')?.textContent).toBe('const x7: number = 7;');
    expect(lastObserver()?.options.root).toBe(root);
    expect(lastObserver()?.watching.size).toBe(40);

    lastObserver()?.comesNear(blocks[7]);
    expect(highlight).toHaveBeenCalledTimes(1);
    expect(highlighted(blocks[7])).toBeGreaterThan(0);
    expect(blocks[7].querySelector('code')?.textContent).toBe('const x7: number = 7;');
    expect(highlighted(container)).toBe(highlighted(blocks[7]));
    expect(lastObserver()?.watching.has(blocks[7])).toBe(false);
    highlight.mockRestore();
  });

  it('outside a list every block is highlighted at once', () => {
    const { container } = render(<MarkdownView content={answer} />);
    expect(highlighted(container.querySelectorAll('[data-testid="code-block"]')[39])).toBeGreaterThan(0);
    expect(lastObserver()).toBeNull();
  });
});

describe('copy and download', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('copies the code and says so for 2 s', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    render(<MarkdownView content={'```sh\nls -la\npwd\n```'} />);
    await act(async () => fireEvent.click(screen.getByTitle('Copy code')));
    expect(writeText).toHaveBeenCalledWith('ls -la\npwd');
    expect(screen.getByText('Copied!')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1999));
    expect(screen.queryByText('Copied!')).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText('Copied!')).toBeNull();
  });

  it('a refused copy changes nothing', async () => {
    vi.stubGlobal('navigator', { clipboard: { writeText: vi.fn().mockRejectedValue(new Error('denied')) } });
    render(<MarkdownView content={'```sh\nls\npwd\n```'} />);
    await act(async () => fireEvent.click(screen.getByTitle('Copy code')));
    expect(screen.queryByText('Copied!')).toBeNull();
  });

  it('downloads the code as a text file through a temporary link', async () => {
    const blobs: Blob[] = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation((b) => {
      blobs.push(b as Blob);
      return 'blob:vexal://localhost/1';
    });
    const revoke = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined);
    const clicked: { name: string; href: string; attached: boolean }[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ name: this.download, href: this.href, attached: this.isConnected });
    });
    const { container } = render(<MarkdownView content={'```rust\nfn main() {}\n// end\n```'} />);
    fireEvent.click(downloadButton(block(container)));
    expect(clicked).toEqual([{ name: 'code.rs', href: 'blob:vexal://localhost/1', attached: true }]);
    expect(document.querySelectorAll('a[download]').length).toBe(0);
    expect(blobs[0].type).toBe('text/plain;charset=utf-8');
    expect(await blobs[0].text()).toBe('fn main() {}\n// end');
    // Where it went, for a moment.
    expect(screen.getByRole('status').textContent).toBe('Saved to your Downloads folder');
    act(() => vi.advanceTimersByTime(1000));
    expect(revoke).toHaveBeenCalledWith('blob:vexal://localhost/1');
    act(() => vi.advanceTimersByTime(2999));
    expect(screen.queryByRole('status')).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('status')).toBeNull();
  });
});

describe('extensionForLanguage', () => {
  it.each([
    ['python', 'py'],
    [' PY ', 'py'],
    ['golang', 'go'],
    ['zsh', 'sh'],
    ['csharp', 'cs'],
    ['kotlin', 'kt'],
    ['Dockerfile', 'dockerfile'],
    ['yml', 'yml'],
    ['c++', 'txt'],
    ['toString', 'txt'],
    ['', 'txt'],
  ])('%j gives %s', (lang, ext) => {
    expect(extensionForLanguage(lang)).toBe(ext);
  });
});

describe('text', () => {
  it('renders nothing for an empty answer', () => {
    const { container } = render(<MarkdownView content="" />);
    expect(container.innerHTML).toBe('');
  });

  it('literal HTML shows as text', () => {
    const { container } = render(<MarkdownView content={'<div class="x">hi</div>'} />);
    expect(container.querySelector('div.x')).toBeNull();
    expect(container.textContent).toContain('<div class="x">hi</div>');
  });

  it.each([
    ['javascript:alert(1)', ''],
    ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['mailto:a@b.c', 'mailto:a@b.c'],
    ['docs/readme.md', 'docs/readme.md'],
  ])('a link to %s gets the address %j and opens outside', (href, expected) => {
    const { container } = render(<MarkdownView content={`[go](${href})`} />);
    const a = container.querySelector('a') as HTMLAnchorElement;
    expect(a.getAttribute('href')).toBe(expected);
    expect(a.target).toBe('_blank');
    expect(a.rel).toBe('noreferrer');
  });

  it('an image is a link with its address, never a load', () => {
    const { container } = render(<MarkdownView content={'![a chart](https://evil.example/x.png?leak=1)'} />);
    expect(container.querySelector('img')).toBeNull();
    const a = container.querySelector('a') as HTMLAnchorElement;
    expect(a.textContent).toBe('a chart');
    expect(a.getAttribute('href')).toBe('https://evil.example/x.png?leak=1');
    expect(container.textContent).toContain('https://evil.example/x.png?leak=1');
  });

  it('renders GitHub tables, strikethrough and autolinks', () => {
    const { container } = render(
      <MarkdownView content={'| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ www.example.com'} />,
    );
    expect(container.querySelectorAll('td').length).toBe(2);
    expect(container.querySelector('del')?.textContent).toBe('old');
    expect(container.querySelector('a')?.getAttribute('href')).toBe('http://www.example.com');
  });
});

// Rendering piece by piece must give what one rendering of the whole gives.
describe('pieces render as the whole', () => {
  const whole = (content: string) => {
    const { container } = render(
      <div>
        <Markdown remarkPlugins={REMARK_PLUGINS} components={MARKDOWN_COMPONENTS}>
          {prepareMarkdown(content)}
        </Markdown>
      </div>,
    );
    const html = (container.firstElementChild as HTMLElement).innerHTML;
    container.remove();
    return html;
  };
  const normal = (html: string) => html.replace(/>\s+</g, '><');

  it.each([
    ['headings and paragraphs', '# Title\n\nOne.\n\nTwo *words*.\n\n## Sub\n\nThree.'],
    ['loose and tight lists', '- a\n- b\n\n- c\n\n  inner para\n\n1. x\n\n2. y\n\nEnd.'],
    ['code with blank lines', 'Intro\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter.'],
    ['an open block', 'Intro\n\n```py\nx = 1\n\ny = 2'],
    ['quotes, rules and tables', '> q1\n\n> q2\n\n---\n\n| h |\n|---|\n| c |\n\ntext'],
    ['nested list with code', '1. step\n\n   ```sh\n   make\n\n   make test\n   ```\n\n2. next'],
  ])('%s', (_name, content) => {
    const { container } = render(<MarkdownView content={content} />);
    expect(normal((container.firstElementChild as HTMLElement).innerHTML)).toBe(normal(whole(content)));
  });

  it('an answer shown whole is parsed once per group of pieces, not once per piece', () => {
    const content = Array.from({ length: 200 }, (_, i) => (i % 10 === 0 ? `## Part ${i}` : `Point *${i}* here.`)).join(
      '\n\n',
    );
    markdownRenders.count = 0;
    const { container } = render(<MarkdownView content={content} />);
    expect(markdownRenders.count).toBe(4);
    expect(normal((container.firstElementChild as HTMLElement).innerHTML)).toBe(normal(whole(content)));
  });
});

describe('while streaming', () => {
  // Detection over every language is slow on large code; only the calls count here.
  const cheapDetection = () =>
    vi
      .spyOn(hljs, 'highlightAuto')
      .mockImplementation((code: string) => ({ value: code.replace(/</g, '&lt;') }) as never);

  it('detects the language of an open block only once its fence closes', () => {
    const auto = cheapDetection();
    const body = Array.from({ length: 500 }, (_, i) => `let value${i} = compute(${i}); // step ${i}\n`).join('');
    const answer = `Here it is:\n\n\`\`\`\n${body}\`\`\`\n\nDone.`;
    const chunk = Math.ceil(answer.length / 200);
    const { rerender } = render(<MarkdownView content="" streaming />);
    for (let at = chunk; at < answer.length; at += chunk) {
      rerender(<MarkdownView content={answer.slice(0, at)} streaming />);
    }
    rerender(<MarkdownView content={answer} streaming />);
    rerender(<MarkdownView content={answer} />);
    expect(auto.mock.calls.length).toBeLessThanOrEqual(2);
    expect(auto.mock.calls.length).toBeGreaterThanOrEqual(1);
  }, 30_000);

  it('a long answer growing is split into lines only at its end, not again in full at every update', () => {
    const section = (i: number) =>
      `## Step ${i}\n\nSome *prose* about \`tokens\`.\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n\`\`\`ts\nconst a = ${i};\n\nconst b = 2;\n\`\`\`\n\n`;
    let answer = '';
    for (let i = 0; answer.length < 100_000; i++) answer += section(i);
    const split = String.prototype.split;
    let linesOf = 0;
    vi.spyOn(String.prototype, 'split').mockImplementation(function (this: string, separator: unknown, limit?: number) {
      if (separator === '\n') linesOf += this.length;
      return Reflect.apply(split, this, [separator, limit]) as string[];
    });
    const { container, rerender } = render(<MarkdownView content="" streaming />);
    for (let at = 500; at < answer.length; at += 500)
      rerender(<MarkdownView content={answer.slice(0, at)} streaming />);
    rerender(<MarkdownView content={answer} />);
    vi.mocked(String.prototype.split).mockRestore();
    // Each part of the answer is split a few times (while it is the growing end), not at every update.
    expect(linesOf).toBeLessThan(answer.length * 10);
    expect(container.querySelectorAll('[data-testid="code-block"]').length).toBe(answer.split('```ts').length - 1);
  }, 60_000);

  it('an answer made of like sections is never halved while it streams, and shows once if it ends said twice', () => {
    const section = '## Step\n\nSome *prose* about `tokens`.\n\n- one\n- two\n\n';
    const times = 40;
    const answer = section.repeat(times);
    markdownRenders.count = 0;
    const { container, rerender } = render(<MarkdownView content="" streaming />);
    const headings = () => container.querySelectorAll('h2').length;
    // One section an update: every even count is the same text twice.
    for (let n = 1; n <= times; n++) {
      rerender(<MarkdownView content={section.repeat(n)} streaming />);
      expect(headings()).toBe(n);
    }
    // Each update renders its new pieces and the growing end, never the whole answer again.
    expect(markdownRenders.count).toBeLessThan(times * 4);
    rerender(<MarkdownView content={answer} />);
    expect(headings()).toBe(times / 2);
  });

  it('an open block is detected once the stream ends', () => {
    const auto = cheapDetection();
    const { rerender } = render(<MarkdownView content={'```\nx = 1\ny = 2'} streaming />);
    expect(auto).not.toHaveBeenCalled();
    rerender(<MarkdownView content={'```\nx = 1\ny = 2'} />);
    expect(auto).toHaveBeenCalledTimes(1);
  });

  it('an open block with a language is highlighted again at most every 250 ms, and fully once closed', () => {
    vi.useFakeTimers();
    try {
      const highlight = vi.spyOn(hljs, 'highlight');
      const lines = Array.from({ length: 40 }, (_, i) => `x${i} = ${i}`);
      const at = (n: number) => `\`\`\`python\n${lines.slice(0, n).join('\n')}`;
      const { container, rerender } = render(<MarkdownView content={at(1)} streaming />);
      expect(highlight).toHaveBeenCalledTimes(1);
      for (let n = 2; n <= 20; n++) {
        act(() => vi.advanceTimersByTime(10));
        rerender(<MarkdownView content={at(n)} streaming />);
      }
      expect(highlight).toHaveBeenCalledTimes(1);
      // The newest lines show, plain, meanwhile.
      expect(container.querySelector('code')?.textContent).toBe(lines.slice(0, 20).join('\n'));
      act(() => vi.advanceTimersByTime(250));
      expect(highlight).toHaveBeenCalledTimes(2);
      rerender(<MarkdownView content={`${at(40)}\n\`\`\``} streaming />);
      expect(highlight).toHaveBeenCalledTimes(3);
      expect(container.querySelectorAll('.hljs-number').length).toBe(40);
    } finally {
      vi.useRealTimers();
    }
  });
});
