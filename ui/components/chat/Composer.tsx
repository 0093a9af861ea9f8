'use client';

// The composer: the text area with its slash menu, the model and thinking
// pickers, and the send or stop button.

import { ArrowUp, Blocks, Square } from 'lucide-react';
import { type KeyboardEvent, useEffect, useRef, useState } from 'react';
import type { ModelDescriptor } from '@/lib/backend-client';
import type { ThinkingLevel } from '@/lib/chat/stream';
import { joinClassNames } from '@/lib/cn';
import type { Skill } from '@/lib/types';
import { ModelPicker } from './pickers/ModelPicker';
import { ThinkingLevelPicker } from './pickers/ThinkingLevelPicker';
import { buildSlashCommands, opensSlashMenu } from './slash-commands';

type Props = {
  inputText: string;
  setInputText: (text: string) => void;
  hasSession: boolean;
  canSend: boolean;
  isStreaming: boolean;
  compact: boolean;
  models: readonly ModelDescriptor[];
  selectedModelId: string;
  onSelectModel: (id: string) => void;
  thinkingLevel: ThinkingLevel;
  onThinkingLevel: (level: ThinkingLevel) => void;
  skills: readonly Skill[];
  /** Raised each time the text area should take the focus (it does once it is enabled). */
  focusRequest: number;
  onSend: () => void;
  onStop: () => void;
  onReset: () => void;
};

export function Composer(p: Props) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [menuIndex, setMenuIndex] = useState(0);
  const box = useRef<HTMLTextAreaElement | null>(null);
  const handledFocus = useRef(p.focusRequest);
  useEffect(() => {
    // A disabled text area (no session yet) cannot take the focus: it waits for the session.
    if (handledFocus.current === p.focusRequest || !p.hasSession) return;
    handledFocus.current = p.focusRequest;
    box.current?.focus();
  }, [p.focusRequest, p.hasSession]);
  const commands = buildSlashCommands(p.inputText, p.skills, {
    setInputText: p.setInputText,
    resetChat: p.onReset,
  });
  const run = (i: number) => {
    const entry = commands[i];
    if (!entry) return;
    entry.action();
    setMenuOpen(false);
  };

  const onChange = (text: string) => {
    p.setInputText(text);
    if (opensSlashMenu(text)) {
      setMenuOpen(true);
      setMenuIndex(0);
    } else {
      setMenuOpen(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Escape' && p.isStreaming) {
      e.preventDefault();
      p.onStop();
      return;
    }
    // The keys follow the entries, shown or not.
    if (commands.length > 0) {
      const n = commands.length;
      if (e.key === 'ArrowDown') {
        e.preventDefault();
        setMenuIndex((i) => (i + 1) % n);
        return;
      }
      if (e.key === 'ArrowUp') {
        e.preventDefault();
        setMenuIndex((i) => (i - 1 + n) % n);
        return;
      }
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault();
        run(menuIndex);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        setMenuOpen(false);
        return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      p.onSend();
    }
  };

  const blank = p.inputText.trim() === '';
  return (
    <div className="relative w-full rounded-2xl border border-white/10 bg-[var(--bg-input)] shadow-sm focus-within:border-white/20">
      {menuOpen && commands.length > 0 && (
        <div
          role="listbox"
          aria-label="Available Skills & Commands"
          className="absolute right-0 bottom-full left-0 z-40 mb-2 max-h-48 overflow-y-auto rounded-xl border border-white/10 bg-[var(--bg-popover)] p-1 shadow-xl"
        >
          <div className="px-2 py-1.5 text-[10px] font-semibold uppercase tracking-wider text-white/40">
            Available Skills & Commands
          </div>
          {commands.map((c, i) => (
            <button
              key={c.command}
              type="button"
              role="option"
              aria-selected={i === menuIndex}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => run(i)}
              className={joinClassNames(
                'flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-[12px] transition-colors hover:bg-white/5',
                i === menuIndex && 'bg-white/[0.07]',
              )}
            >
              <Blocks size={13} className="shrink-0 text-[var(--accent)]" />
              <span className="font-mono text-[var(--text)]">{c.command}</span>
              <span className="ml-auto min-w-0 truncate text-[11px] text-[var(--text-dim)]">{c.name}</span>
            </button>
          ))}
        </div>
      )}
      <textarea
        ref={box}
        value={p.inputText}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
        rows={p.compact ? 1 : 3}
        disabled={!p.hasSession}
        placeholder={p.hasSession ? 'Ask Tevo anything…' : 'Open a folder to start chatting'}
        aria-label="Message"
        className="block w-full resize-none bg-transparent px-3.5 pt-3 pb-1 text-[13px] leading-relaxed text-[var(--text)] outline-none placeholder:text-[var(--text-dim)] disabled:cursor-not-allowed"
      />
      <div className="flex items-center gap-1 px-2 pb-2">
        <ModelPicker models={p.models} value={p.selectedModelId} onChange={p.onSelectModel} />
        <ThinkingLevelPicker value={p.thinkingLevel} onChange={p.onThinkingLevel} />
        <div className="ml-auto">
          {p.isStreaming ? (
            <button
              type="button"
              title="Stop generating (Esc)"
              aria-label="Stop generating"
              onClick={p.onStop}
              className="flex h-7 w-7 items-center justify-center rounded-full bg-red-500 text-white transition-colors hover:bg-red-400"
            >
              <Square size={12} fill="currentColor" />
            </button>
          ) : (
            <button
              type="button"
              title="Send"
              aria-label="Send"
              disabled={!p.hasSession || !p.canSend || blank}
              onClick={p.onSend}
              className="flex h-7 w-7 items-center justify-center rounded-full bg-[var(--accent)] text-[var(--accent-foreground)] transition-opacity disabled:opacity-30"
            >
              <ArrowUp size={14} />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
