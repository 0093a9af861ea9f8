// Where an imported skill comes from: a repository on the code host (its
// SKILL.md on the branch "main") or a direct link to the skill's text, and
// the skill built from the text found there.

import type { Skill } from '@/lib/types';

export const CODE_HOST = 'github.com';
export const RAW_CONTENT_ORIGIN = 'https://raw.githubusercontent.com';
const RAW_CONTENT_HOST = new URL(RAW_CONTENT_ORIGIN).host;

/** A skill is prompt text: anything larger is not one, and would fill the storage. */
export const MAX_SKILL_BYTES = 256 * 1024;
const FETCH_LIMIT_MS = 30000;

const REPOSITORY = new RegExp(`${CODE_HOST.replace(/\./g, '\\.')}/([^/]+)/([^/]+)(?:/tree/[^/]+/(.+))?`);

/** The address to fetch for what the user entered (trimmed). */
export function skillFetchAddress(input: string): string {
  if (!input.includes(CODE_HOST) || input.includes(RAW_CONTENT_HOST)) return input;
  const m = REPOSITORY.exec(input);
  if (!m) return input;
  const [, owner, repo, folder] = m;
  // A trailing "/" of the folder would give "//SKILL.md", which no host serves.
  const path = folder ? `${folder.replace(/\/+$/, '')}/` : '';
  return `${RAW_CONTENT_ORIGIN}/${owner}/${repo.replace(/\.git$/, '')}/main/${path}SKILL.md`;
}

/** The body as text, refused once it passes `MAX_SKILL_BYTES`. */
async function limitedText(res: Response): Promise<string> {
  const tooLarge = () => new Error(`content too large (more than ${MAX_SKILL_BYTES / 1024} KiB)`);
  if (!res.body) {
    const text = await res.text();
    if (new TextEncoder().encode(text).length > MAX_SKILL_BYTES) throw tooLarge();
    return text;
  }
  const reader = res.body.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > MAX_SKILL_BYTES) {
      await reader.cancel().catch(() => {});
      throw tooLarge();
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.length;
  }
  return new TextDecoder().decode(bytes);
}

/** The text at the address, else at its README.md; fails with the reason. */
export async function fetchSkillText(address: string): Promise<string> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), FETCH_LIMIT_MS);
  try {
    const first = await fetch(address, { signal: controller.signal });
    if (first.ok) return await limitedText(first);
    const second = await fetch(address.replace(/SKILL\.md$/i, 'README.md'), { signal: controller.signal });
    if (second.ok) return await limitedText(second);
    throw new Error(`Failed to fetch skill content (HTTP ${first.status})`);
  } catch (err) {
    if (controller.signal.aborted) throw new Error(`no answer within ${FETCH_LIMIT_MS / 1000} seconds`);
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

function nameOf(text: string, input: string): string {
  for (const line of text.split('\n')) {
    const m = /^#\s+/.exec(line);
    if (m) {
      const heading = line.slice(m[0].length).trim();
      // "# " alone names nothing; the address still does.
      if (heading) return heading;
      break;
    }
  }
  return input.slice(input.lastIndexOf('/') + 1) || 'Custom Skill';
}

/** An imported skill's id from its name (uncut). */
export function skillIdOf(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9_-]/g, '-');
}

function authorOf(input: string): string {
  const at = input.indexOf(`${CODE_HOST}/`);
  if (at < 0) return 'Community';
  return input.slice(at + CODE_HOST.length + 1).split('/')[0] || 'Community';
}

/** The skill built from a fetched text and the address the user entered (trimmed). */
export function skillFromText(text: string, address: string): Skill {
  const name = nameOf(text, address);
  return {
    id: skillIdOf(name).slice(0, 32),
    name,
    description: `Skill imported from ${address}`,
    version: '1.0.0',
    author: address.includes(CODE_HOST) ? authorOf(address) : 'Community',
    sourceUrl: address,
    enabled: true,
    isBuiltin: false,
    category: 'custom',
    icon: '\u{1F4E6}',
    promptContent: text,
  };
}
