// pending: stand-in for the tool executor; same name and type, body replaced when the executor lands.

/** Runs one tool call; fails with an Error, or with a native command's plain error text. */
export async function executeTool(
  toolName: string,
  _args: Record<string, unknown>,
  _workspaceRoot?: string | null,
): Promise<unknown> {
  throw new Error(`Tool ${toolName} is not available in this build yet`);
}
