// The exec family: the host's shell command first. The host never rejects a
// command that has started, so a later attempt can never run it twice.

import { invoke, isDesktopHost } from '@/lib/native';
import { NOT_SERVED, type Served } from './families';
import { workingDirectory } from './paths';
import { extractShellCommand, givenShellCommand } from './shell-command';

export const MISSING_COMMAND_MESSAGE = "Missing 'command' argument for execute_command";

function shellArgs(command: unknown, cwd: string | undefined): Record<string, unknown> {
  return cwd === undefined ? { command } : { command, cwd };
}

export async function runExecFamily(args: Record<string, unknown>, root: string): Promise<Served> {
  const command = extractShellCommand(args);
  if (!command) throw new Error(MISSING_COMMAND_MESSAGE);
  if (!isDesktopHost()) return NOT_SERVED;
  try {
    return await invoke('execute_shell_command', shellArgs(command, workingDirectory(args, root)));
  } catch {
    return NOT_SERVED;
  }
}

/**
 * The last attempt after the bridge: the command as the model gave it. With
 * none (a command found only in unparsed text) the host refuses the call for
 * the missing argument, and that text is the failure.
 */
export function shellFallback(args: Record<string, unknown>, root: string): Promise<unknown> {
  const command = givenShellCommand(args);
  const cwd = workingDirectory(args, root);
  return invoke(
    'execute_shell_command',
    command === undefined ? (cwd === undefined ? {} : { cwd }) : shellArgs(command, cwd),
  );
}
