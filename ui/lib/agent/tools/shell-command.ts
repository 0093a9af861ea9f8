// The command text of a shell tool call, from whichever key the model used,
// or from the raw argument text when the arguments did not parse as JSON.

const COMMAND_KEYS = ['command', 'cmd', 'script'] as const;
const COMMAND_IN_TEXT = /"(?:command|cmd|script)"\s*:\s*"((?:[^"\\]|\\.)*)"/;

/** The command text of an exec-family call, or null when there is none. */
export function extractShellCommand(args: Record<string, unknown>): string | null {
  for (const key of COMMAND_KEYS) {
    const v = args[key];
    if (typeof v === 'string' && v.trim() !== '') return v.trim();
  }
  const raw = args._unparsed;
  if (typeof raw !== 'string') return null;
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(raw);
  } catch {
    parsed = null;
  }
  if (parsed !== null) {
    const obj = parsed as { command?: unknown; cmd?: unknown };
    if (typeof obj.command === 'string') return obj.command;
    if (typeof obj.cmd === 'string') return obj.cmd;
    return null;
  }
  // Broken JSON: the first quoted command value, with its escapes undone.
  const m = COMMAND_IN_TEXT.exec(raw);
  if (m) return m[1].replace(/\\"/g, '"').replace(/\\\\/g, '\\');
  const text = raw.trim();
  return text.startsWith('{') ? null : text;
}
