// Language words of fenced code: the renderer's class name, the download's
// file extension and the highlighting itself.
import hljs from 'highlight.js';

const EXTENSIONS: Record<string, string> = {
  python: 'py',
  py: 'py',
  javascript: 'js',
  js: 'js',
  typescript: 'ts',
  ts: 'ts',
  tsx: 'tsx',
  jsx: 'jsx',
  html: 'html',
  css: 'css',
  scss: 'scss',
  json: 'json',
  yaml: 'yaml',
  yml: 'yml',
  bash: 'sh',
  sh: 'sh',
  shell: 'sh',
  zsh: 'sh',
  sql: 'sql',
  rust: 'rs',
  rs: 'rs',
  go: 'go',
  golang: 'go',
  cpp: 'cpp',
  c: 'c',
  csharp: 'cs',
  cs: 'cs',
  java: 'java',
  kotlin: 'kt',
  swift: 'swift',
  dockerfile: 'dockerfile',
  makefile: 'makefile',
  markdown: 'md',
  md: 'md',
  xml: 'xml',
};

/** Extension (without the dot) for a downloaded block; "txt" for anything unknown. */
export function extensionForLanguage(language: string): string {
  const key = language.trim().toLowerCase();
  return Object.hasOwn(EXTENSIONS, key) ? EXTENSIONS[key] : 'txt';
}

/** The fence's language from the renderer's class ("language-c++" gives "c"). */
export function languageFromClassName(className: string | undefined): string {
  return /language-(\w+)/.exec(className ?? '')?.[1] ?? '';
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/**
 * Highlighted HTML of a block: as its language when highlight.js knows the
 * key, else by detection (unless `detect` is false, as for a block that is
 * still streaming: then the escaped text). Never throws.
 */
export function highlightCode(code: string, key: string, detect = true): string {
  if (code === '') return '';
  try {
    if (key !== '' && hljs.getLanguage(key)) {
      return hljs.highlight(code, { language: key, ignoreIllegals: true }).value;
    }
    if (!detect) return escapeHtml(code);
    return hljs.highlightAuto(code).value;
  } catch {
    return escapeHtml(code);
  }
}
