import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ToolCallInfo } from '@/lib/types';
import { ToolCallRow } from './ToolCallRow';
import { toolCallCommand, toolCallDiff, toolCallPath } from './tool-call-info';

describe('toolCallPath', () => {
  it.each([
    [{ path: 'a.ts' }, 'a.ts'],
    [{ file: 'b.ts' }, 'b.ts'],
    [{ path: null, file: 'b.ts' }, 'b.ts'],
    [{ path: 5, file: 'a' }, null],
    [{ file: 7 }, null],
    [null, null],
    [['a.ts'], null],
    ['a.ts', null],
  ])('%j → %j', (args, expected) => {
    expect(toolCallPath(args)).toBe(expected);
  });
});

describe('toolCallCommand', () => {
  it.each([
    ['trimmed command', { command: '  ls -la  ' }, 'ls -la'],
    ['cmd when command is absent', { cmd: 'pwd' }, 'pwd'],
    ['script', { script: 'make' }, 'make'],
    ['a blank command gives none', { command: '   ' }, null],
    ['a non-string first value gives none', { command: 5, cmd: 'pwd' }, null],
    ['JSON _unparsed: command untrimmed', { _unparsed: '{"command":" ls "}' }, ' ls '],
    ['JSON _unparsed: cmd', { _unparsed: '{"cmd":"pwd"}' }, 'pwd'],
    ['JSON _unparsed with only script gives none', { _unparsed: '{"script":"make"}' }, null],
    ['broken _unparsed: key with escapes', { _unparsed: '{"command": "echo \\"hi\\" \\\\ x", }x' }, 'echo "hi" \\ x'],
    ['broken _unparsed: a bare command line', { _unparsed: '  npm test  ' }, 'npm test'],
    ['broken _unparsed starting with { and no key', { _unparsed: '{ nope' }, null],
    ['the executor-found command wins over _unparsed', { _unparsed: '{bad', command: 'ls' }, 'ls'],
    ['not an object', null, null],
  ])('%s', (_name, args, expected) => {
    expect(toolCallCommand(args)).toBe(expected);
  });
});

describe('toolCallDiff', () => {
  it.each([
    [
      'edits: old lines removed, then new lines added',
      'edit_file',
      { edits: [{ oldText: 'a\nb', newText: 'c' }] },
      ['- a', '- b', '+ c'],
    ],
    ['an edit without oldText', 'edit_file', { edits: [{ newText: 'x' }] }, ['- ', '+ x']],
    ['null edits do not crash', 'edit_file', { edits: [null] }, ['- ', '+ ']],
    ['write_file content', 'mcp__write_file', { content: 'a\nb\n' }, ['+ a', '+ b', '+ ']],
    ['no edits and not a write', 'read_file', { content: 'a' }, null],
    ['an empty edits list falls through', 'write_file', { edits: [], content: 'x' }, ['+ x']],
  ])('%s', (_name, tool, args, expected) => {
    const diff = toolCallDiff(tool, args);
    expect(diff?.map((l) => `${l.kind === 'add' ? '+' : '-'} ${l.text}`) ?? null).toEqual(expected);
  });
});

const row = (info: ToolCallInfo) => render(<ToolCallRow info={info} />);
const header = () => screen.getByRole('button');

describe('ToolCallRow', () => {
  it('a write: the name and path, then added lines', () => {
    const { container } = row({
      tool: 'write_file',
      args: { path: 'src/a.ts', content: 'one\ntwo' },
      status: 'done',
    });
    expect(header().textContent).toContain('write_file');
    expect(header().textContent).toContain('src/a.ts');
    expect(header().textContent).toContain('done');
    expect(container.querySelector('[data-testid="tool-diff"]')).toBeNull();
    fireEvent.click(header());
    expect(screen.getByTestId('tool-diff').textContent).toBe('+ one+ two');
  });

  it('a command: terminal style with the trimmed command in the header and the body', () => {
    row({ tool: 'run_command', args: { command: '  npm test ' }, status: 'running' });
    expect(header().textContent).toContain('terminal');
    expect(screen.getByTestId('tool-command').textContent).toBe('$ npm test');
    expect(header().textContent).toContain('running…');
    fireEvent.click(header());
    expect(screen.getByText('Command')).toBeTruthy();
    expect(screen.getAllByText('$ npm test').length).toBe(2);
  });

  it('execute_command with a blank command: terminal by name, no "$", the arguments as JSON', () => {
    const { container } = row({ tool: 'execute_command', args: { command: ' ' }, status: 'done' });
    expect(header().textContent).toContain('terminal');
    expect(screen.queryByTestId('tool-command')).toBeNull();
    fireEvent.click(header());
    expect(container.querySelector('pre')?.textContent).toBe('{\n  "command": " "\n}');
  });

  it('a stopped call shows failed with its reason', () => {
    const { container } = row({
      tool: 'fetch',
      args: { url: 'https://x' },
      status: 'failed',
      error: 'Stopped by user',
    });
    expect(container.firstElementChild?.className).toContain('rose');
    expect(header().textContent).toContain('failed');
    fireEvent.click(header());
    expect(screen.getByText('Stopped by user')).toBeTruthy();
    expect(container.querySelector('pre')?.textContent).toContain('"url": "https://x"');
  });

  it('arguments that are not an object are shown as they are', () => {
    const { container } = row({ tool: 'x', args: null, status: 'done' });
    fireEvent.click(header());
    expect(container.querySelector('pre')?.textContent).toBe('null');
  });

  it('the row keeps its open state while the status changes', () => {
    const info: ToolCallInfo = { tool: 'read_file', args: { path: 'a' }, status: 'running' };
    const { rerender } = row(info);
    fireEvent.click(header());
    rerender(<ToolCallRow info={{ ...info, status: 'done' }} />);
    expect(header().getAttribute('aria-expanded')).toBe('true');
    expect(header().textContent).toContain('done');
  });
});
