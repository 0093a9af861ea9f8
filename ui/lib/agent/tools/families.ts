// The four tool families that the page serves on the user's machine, by name
// or by the "<server>__<tool>" suffix the bridge gives MCP tools. The suffix
// lists are shorter on purpose: "x__bash" or "x__directory_list" is some
// server's own tool and goes to the bridge.

export type ToolFamily = 'write' | 'read' | 'list' | 'exec';

/** What a family's runner gives when it leaves the call to the bridge. */
export const NOT_SERVED = Symbol('not served here');
export type Served = unknown | typeof NOT_SERVED;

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
