// The text protocol by which the model asks for a tool: one
// <mcp_call tool="NAME">JSON</mcp_call> element in its answer. The client
// reads exactly this form and nothing looser; only the first element of an
// answer runs. An element inside a fenced code block or inline code is
// quoted text (a file the answer shows, an example): it is neither run nor
// hidden. None of these functions throws.

import type { ToolCallRequest } from '@/lib/types';
import { codeRanges, insideCode } from './code-spans';

/** Lower case, one space, double quotes, no other attribute; the body ends at the first closing tag. */
export const MCP_CALL_PATTERN = /<mcp_call tool="([^"]*)">([\s\S]*?)<\/mcp_call>/;

const COMMAND_FIELD = /"(?:command|cmd|script)"\s*:\s*"((?:[^"\\]|\\.)*)"/;
const PATH_FIELD = /"(?:path|file|filepath)"\s*:\s*"((?:[^"\\]|\\.)*)"/;
const CONTENT_FIELD = /"(?:content|text)"\s*:\s*"((?:[^"\\]|\\.)*)"/;

// Only escaped quotes and backslashes are decoded: the fallback is a
// heuristic for broken bodies, not a JSON reader.
function unescapeLoose(value: string): string {
  return value.replace(/\\"/g, '"').replace(/\\\\/g, '\\');
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

// Every match of `pattern` (a global copy is made) that does not begin inside
// code. A match that does is stepped over by one character only, since an
// element outside the code may begin within its text.
function* matchesOutsideCode(text: string, pattern: RegExp): Generator<RegExpExecArray> {
  const ranges = codeRanges(text);
  const re = new RegExp(pattern.source, 'g');
  for (let m = re.exec(text); m !== null; m = re.exec(text)) {
    if (!insideCode(ranges, m.index)) {
      yield m;
    } else {
      re.lastIndex = m.index + 1;
    }
  }
}

/** The first tool call of a complete answer, or null when it asks for none. */
export function parseToolCall(text: string): ToolCallRequest | null {
  if (typeof text !== 'string') return null;
  const match = matchesOutsideCode(text, MCP_CALL_PATTERN).next().value;
  if (!match) return null;
  const tool = match[1];
  const body = match[2].trim();

  const direct = parseJson(body === '' ? '{}' : body);
  if (direct.ok) return { tool, args: direct.value };

  // Models often leave a comma before a closing bracket. The repair also
  // touches string contents; it only runs on bodies that are broken anyway.
  const repaired = parseJson(body.replace(/,\s*}/g, '}').replace(/,\s*]/g, ']'));
  if (repaired.ok) return { tool, args: repaired.value };

  const args: Record<string, string> = { _unparsed: body };
  const command = COMMAND_FIELD.exec(body);
  if (command) args.command = unescapeLoose(command[1]);
  const path = PATH_FIELD.exec(body);
  if (path) args.path = unescapeLoose(path[1]);
  const content = CONTENT_FIELD.exec(body);
  if (content) args.content = unescapeLoose(content[1]).replace(/\\n/g, '\n');
  return { tool, args };
}

const ANY_ELEMENT = /<mcp_call[\s\S]*?<\/mcp_call>/;

function withoutElements(text: string): string {
  let out = '';
  let from = 0;
  for (const m of matchesOutsideCode(text, ANY_ELEMENT)) {
    out += text.slice(from, m.index);
    from = m.index + m[0].length;
  }
  return from === 0 ? text : out + text.slice(from);
}

/**
 * The text to show for a message: tool-call elements outside code go (in any
 * spelling of their attributes, but only once closed, so one still streaming
 * stays visible), and so do the bare tags of three tool kinds the client does
 * not run, keeping the text between them.
 */
export function stripAgentTags(text: string): string {
  if (typeof text !== 'string') return '';
  return withoutElements(text)
    .replace(/<\/?(?:docker_run|web_search|image_search)\b[^>]*>/gi, '')
    .trim();
}

/** The hidden message that carries a tool's result back to the model. */
export function formatToolResult(tool: string, result: unknown): string {
  let json: string;
  try {
    json = String(JSON.stringify(result));
  } catch {
    // Results come from JSON; only a foreign value (a cycle, a bigint) lands here.
    json = String(result);
  }
  return `[MCP Tool Result: ${tool}]\n${json}`;
}
