// Runs one tool call of the model. The file, folder and shell families are
// served on the user's machine, everything else and every call they leave goes
// to the MCP bridge. The caller's arguments object is never changed.
//
// Order of attempts inside the desktop host, as the product defines it: write and
// read: the workspace command, the file facility, the bridge; list: the workspace
// command, the bridge; exec: the shell command, the bridge. The workspace commands
// come first because they reach every folder of the user's (a project reopened at
// start too, which the facility's scope of picked folders does not admit); the
// facility still reads a file that is not UTF-8 text, which the workspace read
// refuses; the bridge comes last, being another process that may not run. No
// command is sent twice in one call: where the product would run the shell
// command again after the bridge failed, the host's first refusal is the failure.

import { callBridgeTool } from './bridge-call';
import { runExecFamily } from './exec-tool';
import { type FamilyRunner, type RunnerResult, TO_BRIDGE, toolFamily } from './families';
import { runListFamily, runReadFamily, runWriteFamily } from './file-tools';

const FAMILY_RUNNERS: Record<'write' | 'read' | 'list' | 'exec', FamilyRunner> = {
  write: runWriteFamily,
  read: runReadFamily,
  list: runListFamily,
  exec: runExecFamily,
};

/**
 * The result of one tool call: a native command's record, a file helper's
 * record, or the bridge's `result`. Fails with an Error, or with the plain
 * text of a native command that ended the call (a refused shell command, the
 * token read).
 */
export async function executeTool(
  toolName: string,
  args: Record<string, unknown>,
  workspaceRoot?: string | null,
): Promise<unknown> {
  const root = workspaceRoot ?? '';
  const family = toolFamily(String(toolName ?? ''));
  // Arguments that are not an object (a model's slip) name no path or command.
  const record = args !== null && typeof args === 'object' && !Array.isArray(args) ? args : {};
  const step: RunnerResult = family ? await FAMILY_RUNNERS[family](record, root) : TO_BRIDGE;
  if (step.kind === 'served') return step.value;
  const outcome = await callBridgeTool(toolName, step.args ?? args);
  if (outcome.kind === 'result') return outcome.value;
  if (step.refusal !== undefined) throw step.refusal;
  if (outcome.kind === 'refused') throw new Error(outcome.error);
  throw outcome.error;
}
