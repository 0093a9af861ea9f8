// Runs one tool call of the model. The file, folder and shell families are
// served on the user's machine (native commands first, then the page's file
// helpers), everything else and every failed attempt goes to the MCP bridge.
// The arguments object may be changed on the way (resolved path, chosen
// content): the caller records it as the bridge received it.

import { isDesktopHost } from '@/lib/native';
import { callBridgeTool } from './bridge-call';
import { runExecFamily, shellFallback } from './exec-tool';
import { NOT_SERVED, type Served, toolFamily } from './families';
import { runListFamily, runReadFamily, runWriteFamily } from './file-tools';

const FAMILY_RUNNERS = {
  write: runWriteFamily,
  read: runReadFamily,
  list: runListFamily,
  exec: runExecFamily,
} as const;

/**
 * The result of one tool call: a native command's record, a file helper's
 * record, or the bridge's `result`. Fails with an Error, or with the plain
 * text of a native command that ended the call (the shell fallback, the
 * token read).
 */
export async function executeTool(
  toolName: string,
  args: Record<string, unknown>,
  workspaceRoot?: string | null,
): Promise<unknown> {
  const root = workspaceRoot ?? '';
  const family = toolFamily(String(toolName ?? ''));
  if (family) {
    // Arguments that are not an object (a model's slip) name no path or command.
    const record = args !== null && typeof args === 'object' && !Array.isArray(args) ? args : {};
    const served: Served = await FAMILY_RUNNERS[family](record, root);
    if (served !== NOT_SERVED) return served;
  }
  const outcome = await callBridgeTool(toolName, args);
  if (outcome.kind === 'result') return outcome.value;
  if (family === 'exec' && isDesktopHost()) {
    if (outcome.kind === 'unreachable') return shellFallback(args, root);
    try {
      return await shellFallback(args, root);
    } catch {
      return shellFallback(args, root);
    }
  }
  if (outcome.kind === 'refused') throw new Error(outcome.error);
  throw outcome.error;
}
