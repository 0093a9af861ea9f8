import { describe, expect, it } from 'vitest';
import { extractShellCommand } from './shell-command';

describe('extractShellCommand', () => {
  it.each<[string, Record<string, unknown>, string | null]>([
    ['command, trimmed', { command: '  npm test \n' }, 'npm test'],
    ['a blank command gives way to cmd', { command: '   ', cmd: 'ls' }, 'ls'],
    ['script last', { script: 'make' }, 'make'],
    ['a command that is not text gives way', { command: 5, cmd: 'ls' }, 'ls'],
    ['valid unparsed JSON: its cmd', { _unparsed: '{"cmd":"npm test"}' }, 'npm test'],
    ['valid unparsed JSON: its command untrimmed', { _unparsed: '{"command":" ls "}' }, ' ls '],
    ['valid unparsed JSON without a command', { _unparsed: '{"path":"a"}' }, null],
    ['broken JSON with escaped quotes', { _unparsed: '{"command": "echo \\"hi\\" \\\\n", ' }, 'echo "hi" \\n'],
    ['broken JSON with script', { _unparsed: '{ "script" :"make all"' }, 'make all'],
    ['plain text', { _unparsed: '  dir /b  ' }, 'dir /b'],
    ['broken JSON without a command', { _unparsed: '{"path": "a"' }, null],
    ['nothing', {}, null],
  ])('%s', (_what, args, expected) => {
    expect(extractShellCommand(args)).toBe(expected);
  });
});
