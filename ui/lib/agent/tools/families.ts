// The four tool families that the page serves on the user's machine, by name
// or by the "<server>__<tool>" suffix the bridge gives MCP tools. The suffix
// lists are shorter on purpose: "x__bash" or "x__directory_list" is some
// server's own tool and goes to the bridge.

export type ToolFamily = 'write' | 'read' | 'list' | 'exec';

/**
 * What a family's runner made of a call: its result, or the call left to the
 * bridge. Then `args` is what the bridge gets when the runner changed it (the
 * resolved path, the chosen content: a copy, never the caller's object), and
 * `refusal` the host's answer to a shell command it would not run, which is the
 * call's failure should the bridge fail too.
 */
export type RunnerResult =
  { kind: 'served'; value: unknown } | { kind: 'bridge'; args?: Record<string, unknown>; refusal?: unknown };

export type FamilyRunner = (args: Readonly<Record<string, unknown>>, root: string) => Promise<RunnerResult>;

export const TO_BRIDGE: RunnerResult = { kind: 'bridge' };

export const TOOL_FAMILIES: ReadonlyArray<{
  family: ToolFamily;
  names: readonly string[];
  suffixes: readonly string[];
}> = [
  {
    family: 'write',
    names: ['write_file', 'write_to_file', 'create_file', 'edit_file'],
    suffixes: ['__write_file', '__create_file', '__edit_file', '__write_to_file'],
  },
  {
    family: 'read',
    names: ['read_file', 'read_text_file', 'view_file'],
    suffixes: ['__read_file', '__view_file', '__read_text_file'],
  },
  {
    family: 'list',
    names: ['list_directory', 'list_dir', 'directory_list'],
    suffixes: ['__list_directory', '__list_dir'],
  },
  {
    family: 'exec',
    names: ['execute_command', 'run_command', 'bash', 'shell'],
    suffixes: ['__execute_command', '__run_command'],
  },
];

/** The family of a tool name (tested lower-cased, in table order), or null. */
export function toolFamily(name: string): ToolFamily | null {
  const lower = name.toLowerCase();
  for (const { family, names, suffixes } of TOOL_FAMILIES) {
    if (names.includes(lower) || suffixes.some((s) => lower.endsWith(s))) return family;
  }
  return null;
}
