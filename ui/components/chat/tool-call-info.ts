// What a tool-call row derives from the call's arguments: the file it
// concerns, the command it runs and the change it makes. The arguments are
// whatever JSON the model wrote, so nothing here trusts their shape.

export type DiffLine = { kind: 'add' | 'remove'; text: string };

type Args = Record<string, unknown>;

/** The arguments as an object; anything else (null, a list, a string) derives nothing. */
export function argsObject(args: unknown): Args {
  return args !== null && typeof args === 'object' && !Array.isArray(args) ? (args as Args) : {};
}

const present = (v: unknown) => v !== undefined && v !== null;

/** `path`, else `file`; a `path` that is present but not a string blocks `file`. */
export function toolCallPath(args: unknown): string | null {
  const a = argsObject(args);
  const value = present(a.path) ? a.path : a.file;
  return typeof value === 'string' ? value : null;
}

const COMMAND_KEY = /"(?:command|cmd|script)"\s*:\s*"((?:[^"\\]|\\.)*)"/;

export function toolCallCommand(args: unknown): string | null {
  const a = argsObject(args);
  const first = [a.command, a.cmd, a.script].find(present);
  if (typeof first === 'string' && first.trim() !== '') return first.trim();
  if (typeof a._unparsed !== 'string') return null;
  const body = a._unparsed;
  let parsed: unknown;
  let isJson = true;
  try {
    parsed = JSON.parse(body);
  } catch {
    isJson = false;
  }
  if (isJson) {
    const p = argsObject(parsed);
    if (typeof p.command === 'string') return p.command;
    if (typeof p.cmd === 'string') return p.cmd;
    return null;
  }
  const match = COMMAND_KEY.exec(body);
  if (match) return match[1].replace(/\\"/g, '"').replace(/\\\\/g, '\\');
  const trimmed = body.trim();
  return trimmed.startsWith('{') ? null : trimmed;
}

const lines = (text: string) => text.split('\n');
const stringOr = (v: unknown) => (typeof v === 'string' ? v : '');

export function toolCallDiff(tool: string, args: unknown): DiffLine[] | null {
  const a = argsObject(args);
  if (Array.isArray(a.edits) && a.edits.length > 0) {
    const out: DiffLine[] = [];
    for (const edit of a.edits) {
      const e = argsObject(edit);
      for (const text of lines(stringOr(e.oldText))) out.push({ kind: 'remove', text });
      for (const text of lines(stringOr(e.newText))) out.push({ kind: 'add', text });
    }
    return out;
  }
  if (/write_file/i.test(tool) && typeof a.content === 'string') {
    return lines(a.content).map((text) => ({ kind: 'add', text }));
  }
  return null;
}

export function isTerminalTool(tool: string, command: string | null): boolean {
  return /command|terminal|bash|shell/i.test(tool) || command !== null;
}

/** The arguments as the row shows them; a value JSON cannot write shows as its text. */
export function argsJson(args: unknown): string {
  try {
    return JSON.stringify(args, null, 2) ?? String(args);
  } catch {
    return String(args);
  }
}
