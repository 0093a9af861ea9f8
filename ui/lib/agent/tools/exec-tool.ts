// The exec family: the host's shell command. The host never refuses a command
// that has started, so a refusal means nothing ran.

import { invoke, isDesktopHost } from '@/lib/native';
import { type FamilyRunner, TO_BRIDGE } from './families';
import { workingDirectory } from './paths';
import { extractShellCommand } from './shell-command';

export const MISSING_COMMAND_MESSAGE = "Missing 'command' argument for execute_command";

export const runExecFamily: FamilyRunner = async (args, root) => {
  const command = extractShellCommand(args);
  if (!command) throw new Error(MISSING_COMMAND_MESSAGE);
  if (!isDesktopHost()) return TO_BRIDGE;
  const cwd = workingDirectory(args, root);
  try {
    return {
      kind: 'served',
      value: await invoke('execute_shell_command', cwd === undefined ? { command } : { command, cwd }),
    };
  } catch (refusal) {
    return { kind: 'bridge', refusal };
  }
};
