'use client';

// One fenced block of an answer: its language label, the highlighted code and
// the Copy and Download buttons.

import { Check, Copy, Download } from 'lucide-react';
import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { SAVED_NOTICE, SAVED_NOTICE_MS, saveTextFile } from '../save-text-file';
import { escapeHtml, extensionForLanguage, highlightCode } from './code-language';
import { useNearView } from './near-view';

export type CodeBlockProps = {
  language: string;
  code: string;
  /**
   * The block's fence is still open in a streaming answer: a block without a
   * known language is shown plain (detected once it closes), and a known one
   * is highlighted again at most every LIVE_MS, the newest text plain meanwhile.
   */
  open?: boolean;
};

const LIVE_MS = 250;

type Live = { code: string; key: string; html: string; at: number };

/**
 * Highlighted HTML of a block; bounded work while its fence is open, and a
 * closed block away from the view is its escaped text until it comes near.
 */
function useHighlight(code: string, key: string, open: boolean, near: boolean): string {
  const full = useMemo(
    () => (open ? null : near ? highlightCode(code, key) : escapeHtml(code)),
    [code, key, open, near],
  );
  const live = useRef<Live | null>(null);
  const [, wake] = useState(0);
  const now = Date.now();
  let html: string;
  let stale = false;
  if (full !== null) {
    html = full;
    live.current = null;
  } else {
    const last = live.current;
    if (last && last.key === key && code.startsWith(last.code) && now - last.at < LIVE_MS) {
      html = last.html + escapeHtml(code.slice(last.code.length));
      stale = last.code !== code;
    } else {
      html = highlightCode(code, key, false);
      live.current = { code, key, html, at: now };
    }
  }
  // A pause in the stream must not leave the newest lines plain.
  useEffect(() => {
    if (!stale || !live.current) return;
    const timer = setTimeout(() => wake((n) => n + 1), Math.max(0, live.current.at + LIVE_MS - Date.now()));
    return () => clearTimeout(timer);
  });
  return html;
}

const COPIED_MS = 2000;

export const CodeBlock = memo(function CodeBlock({ language, code, open = false }: CodeBlockProps) {
  const text = code.endsWith('\n') ? code.slice(0, -1) : code;
  const key = language.trim().toLowerCase();
  const label = (key || 'code').toUpperCase();
  const extension = extensionForLanguage(key);
  const element = useRef<HTMLDivElement | null>(null);
  const near = useNearView(element);
  const html = useHighlight(text, key, open, near);

  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [saved, setSaved] = useState(false);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      if (savedTimer.current) clearTimeout(savedTimer.current);
    },
    [],
  );

  const download = () => {
    saveTextFile(`code.${extension}`, text);
    setSaved(true);
    if (savedTimer.current) clearTimeout(savedTimer.current);
    savedTimer.current = setTimeout(() => setSaved(false), SAVED_NOTICE_MS);
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <div
      ref={element}
      className="my-3 overflow-hidden rounded-lg border border-white/10 bg-[var(--bg-code)]"
      data-testid="code-block"
    >
      <div className="flex h-8 items-center justify-between border-b border-white/8 bg-[var(--bg-code-header)] px-3">
        <div className="flex items-center gap-2">
          <span className="h-1.5 w-1.5 rounded-full bg-amber-400" />
          <span className="font-mono text-[11px] font-semibold uppercase tracking-widest text-white/60">{label}</span>
        </div>
        <div className="flex items-center gap-1">
          <button
            type="button"
            title="Copy code"
            onClick={() => void copy()}
            className="flex items-center gap-1 rounded px-1.5 py-0.5 text-[11px] text-white/50 transition-colors hover:bg-white/8 hover:text-white/90"
          >
            {copied ? (
              <>
                <Check size={12} className="text-green-400" />
                <span className="text-green-400">Copied!</span>
              </>
            ) : (
              <>
                <Copy size={12} />
                <span>Copy</span>
              </>
            )}
          </button>
          <button
            type="button"
            title={`Download as .${extension}`}
            onClick={download}
            className="flex items-center gap-1 rounded px-1.5 py-0.5 text-[11px] text-white/50 transition-colors hover:bg-white/8 hover:text-white/90"
          >
            {saved ? (
              <>
                <Check size={12} className="text-green-400" />
                <span role="status" className="text-green-400">
                  {SAVED_NOTICE}
                </span>
              </>
            ) : (
              <>
                <Download size={12} />
                <span>Download</span>
              </>
            )}
          </button>
        </div>
      </div>
      <pre className="overflow-x-auto p-3.5 font-mono text-[12.5px] leading-relaxed">
        <code
          className={`hljs language-${key || 'text'}`}
          // highlight.js escapes the code it is given; the fallback escapes too.
          // biome-ignore lint/security/noDangerouslySetInnerHtml: highlighted code is escaped HTML
          dangerouslySetInnerHTML={{ __html: html }}
        />
      </pre>
    </div>
  );
});
