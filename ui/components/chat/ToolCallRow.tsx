'use client';

// The one tool call of an assistant message: collapsed to a line with the
// tool, its file or command and its status; expanded to its error and the
// change it makes, the command it runs, or its raw arguments.

import { Check, ChevronDown, ChevronRight, Terminal, Wrench, X } from 'lucide-react';
import { memo, useState } from 'react';
import { joinClassNames } from '@/lib/cn';
import type { ToolCallInfo } from '@/lib/types';
import { argsJson, isTerminalTool, toolCallCommand, toolCallDiff, toolCallPath } from './tool-call-info';

const STATUS_WORD = { running: 'running…', done: 'done', failed: 'failed' } as const;

export const ToolCallRow = memo(function ToolCallRow({ info }: { info: ToolCallInfo }) {
  const [expanded, setExpanded] = useState(false);
  const tool = typeof info.tool === 'string' ? info.tool : String(info.tool);
  const path = toolCallPath(info.args);
  const command = toolCallCommand(info.args);
  const diff = toolCallDiff(tool, info.args);
  const terminal = isTerminalTool(tool, command);
  const failed = info.status === 'failed';

  const statusIcon =
    info.status === 'running' ? (
      terminal ? (
        <Terminal size={13} className="shrink-0 animate-pulse text-[var(--accent)]" />
      ) : (
        <Wrench size={13} className="shrink-0 animate-pulse text-[var(--accent)]" />
      )
    ) : info.status === 'done' ? (
      <Check size={13} className="shrink-0 text-green-400" />
    ) : (
      <X size={13} className="shrink-0 text-rose-400" />
    );

  return (
    <div
      data-testid="tool-call-row"
      data-status={info.status}
      className={joinClassNames(
        'w-full max-w-[576px] overflow-hidden rounded-lg border text-[12px]',
        failed ? 'border-rose-500/40 bg-rose-500/5' : 'border-white/8 bg-[var(--bg-block)]',
      )}
    >
      <button
        type="button"
        aria-expanded={expanded}
        onClick={() => setExpanded((v) => !v)}
        className="flex w-full items-center gap-2 px-3 py-2 text-left"
      >
        {expanded ? (
          <ChevronDown size={13} className="shrink-0 text-white/40" />
        ) : (
          <ChevronRight size={13} className="shrink-0 text-white/40" />
        )}
        {statusIcon}
        {terminal ? (
          <span className="flex min-w-0 flex-1 items-center gap-1.5">
            <Terminal size={12} className="shrink-0 text-white/40" />
            <span className="shrink-0 font-mono text-[var(--accent)]">terminal</span>
            {command !== null && (
              <span className="min-w-0 max-w-[280px] truncate font-mono text-white/70" data-testid="tool-command">
                $ {command}
              </span>
            )}
          </span>
        ) : (
          <span className="flex min-w-0 flex-1 items-center gap-2">
            <span className="shrink-0 font-mono text-white/80">{tool}</span>
            {path !== null && <span className="min-w-0 truncate text-white/40">{path}</span>}
          </span>
        )}
        <span
          className={joinClassNames(
            'ml-auto shrink-0 text-[10px] uppercase tracking-wide',
            info.status === 'running' && 'text-[var(--accent)]',
            info.status === 'done' && 'text-green-400',
            failed && 'text-rose-400',
          )}
        >
          {STATUS_WORD[info.status] ?? info.status}
        </span>
      </button>
      {expanded && (
        <div className="space-y-2 border-t border-white/8 bg-black/20 px-3 py-2">
          {info.error && <div className="text-rose-400">{info.error}</div>}
          {diff ? (
            <div className="max-h-64 overflow-auto rounded bg-black/30 py-1 font-mono" data-testid="tool-diff">
              {diff.map((line, i) => (
                <div
                  key={i}
                  className={joinClassNames(
                    'whitespace-pre-wrap px-2',
                    line.kind === 'add' ? 'bg-green-500/10 text-green-300' : 'bg-rose-500/10 text-rose-300',
                  )}
                >
                  {line.kind === 'add' ? '+ ' : '- '}
                  {line.text}
                </div>
              ))}
            </div>
          ) : command !== null ? (
            <div>
              <div className="mb-1 text-[10px] uppercase tracking-wide text-white/40">Command</div>
              <div className="whitespace-pre-wrap rounded bg-black/40 px-2 py-1.5 font-mono text-[var(--accent)]">
                $ {command}
              </div>
            </div>
          ) : (
            <pre className="max-h-64 overflow-auto whitespace-pre-wrap break-words font-mono text-white/70">
              {argsJson(info.args)}
            </pre>
          )}
        </div>
      )}
    </div>
  );
});
