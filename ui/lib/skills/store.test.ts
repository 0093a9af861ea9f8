import { describe, expect, it, vi } from 'vitest';
import { BUILTIN_SKILLS } from './builtin';
import { readContract } from '@/test-support/contract';
import {
  buildSkillsPrompt,
  getEnabledSkills,
  loadSkills,
  MAX_SKILLS_PROMPT_BYTES,
  saveSkills,
  skillsLimitReason,
} from './store';
import type { Skill } from '@/lib/types';

const KEY = 'vexal_ide_skills';
const [UI, PONY] = BUILTIN_SKILLS;

function imported(id: string, extra: Partial<Skill> = {}): Skill {
  return {
    id,
    name: id.toUpperCase(),
    description: `Skill imported from https://x/${id}`,
    version: '1.0.0',
    author: 'Community',
    sourceUrl: `https://x/${id}`,
    enabled: true,
    isBuiltin: false,
    category: 'custom',
    icon: '\u{1F4E6}',
    promptContent: `  ${id} rules \n`,
    ...extra,
  };
}

function countEvents() {
  const seen = { n: 0 };
  const on = () => seen.n++;
  window.addEventListener('vexal_skills_changed', on);
  return { seen, stop: () => window.removeEventListener('vexal_skills_changed', on) };
}

describe('BUILTIN_SKILLS', () => {
  it.each([
    [UI, 'ui-ux-pro-max', 1766, 31, '=== SKILL: UI/UX PRO MAX DESIGN INTELLIGENCE ===', 6],
    [PONY, 'ponytail', 1449, 21, '=== SKILL: PONYTAIL PRAGMATIC SENIOR CODING ===', 3],
  ])('%#: %s keeps its size, title and numbered sections', (skill, id, chars, lines, title, sections) => {
    expect(skill.id).toBe(id);
    expect(skill.promptContent.length).toBe(chars);
    const rows = skill.promptContent.split('\n');
    expect(rows.length).toBe(lines);
    expect(rows[0]).toBe(title);
    expect(rows.filter((r) => /^\d\. [A-Z0-9 &/É-]+:$/.test(r)).map((r) => r[0])).toEqual(
      Array.from({ length: sections }, (_, i) => String(i + 1)),
    );
    expect(Object.keys(skill)).toEqual([
      'id',
      'name',
      'description',
      'version',
      'author',
      'sourceUrl',
      'enabled',
      'isBuiltin',
      'category',
      'icon',
      'promptContent',
    ]);
    expect([skill.enabled, skill.isBuiltin]).toEqual([true, true]);
  });
});

describe('loadSkills', () => {
  it('on a fresh installation stores exactly the built-ins and announces it once', () => {
    const events = countEvents();
    expect(loadSkills()).toEqual(BUILTIN_SKILLS);
    expect(JSON.parse(localStorage.getItem(KEY) ?? '')).toEqual(BUILTIN_SKILLS);
    expect(events.seen.n).toBe(1);
    expect(loadSkills()).toEqual(BUILTIN_SKILLS);
    expect(events.seen.n).toBe(1);
    events.stop();
  });

  it.each<[string, unknown, Skill[], 'stored' | 'kept']>([
    [
      'a disabled ponytail before an imported skill',
      [{ ...PONY, enabled: false }, imported('a')],
      [UI, { ...PONY, enabled: false }, imported('a')],
      'kept',
    ],
    [
      'an empty stored prompt and an absent switch',
      [
        { id: 'ponytail', promptContent: '' },
        { id: 'ui-ux-pro-max', promptContent: 'mine', enabled: null },
      ],
      [{ ...UI, promptContent: 'mine' }, PONY],
      'kept',
    ],
    [
      'stored built-in fields other than the switch and prompt',
      [{ ...UI, name: 'Renamed', isBuiltin: false, version: '9' }],
      [UI, PONY],
      'kept',
    ],
    [
      'a repeated id: the last content at the first place',
      [imported('a', { name: 'first' }), imported('b'), imported('a', { name: 'last' })],
      [UI, PONY, imported('a', { name: 'last' }), imported('b')],
      'kept',
    ],
    ['a null entry', [imported('a'), null], [UI, PONY], 'kept'],
    ['an entry that is not a record', [imported('a'), 5], [UI, PONY], 'kept'],
    ['invalid JSON', '{oops', [UI, PONY], 'kept'],
    ['an object', {}, [UI, PONY], 'stored'],
    ['an empty list', [], [UI, PONY], 'stored'],
  ])('with %s', (_what, stored, expected, storage) => {
    const text = typeof stored === 'string' ? stored : JSON.stringify(stored);
    localStorage.setItem(KEY, text);
    expect(loadSkills()).toEqual(expected);
    const now = localStorage.getItem(KEY);
    if (storage === 'kept') expect(now).toBe(text);
    else expect(JSON.parse(now ?? '')).toEqual(BUILTIN_SKILLS);
  });

  it('gives the built-ins when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(loadSkills()).toEqual(BUILTIN_SKILLS);
  });
});

describe('saveSkills', () => {
  it('stores, then announces', () => {
    let storedWhenHeard: string | null = null;
    const on = () => (storedWhenHeard = localStorage.getItem(KEY));
    window.addEventListener('vexal_skills_changed', on);
    saveSkills([imported('a')]);
    window.removeEventListener('vexal_skills_changed', on);
    expect(JSON.parse(storedWhenHeard ?? '')).toEqual([imported('a')]);
  });

  it('logs a refused save and goes on', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => saveSkills([imported('a')])).not.toThrow();
    expect(error).toHaveBeenCalledWith('Failed to save skills', expect.any(DOMException));
  });
});

describe('buildSkillsPrompt', () => {
  it('of a fresh store: the header and both built-ins, ponytail last, one blank line between', () => {
    const prompt = buildSkillsPrompt();
    expect(prompt).toBe(
      `\n--- ACTIVE SKILLS & EXPERTISE ---\n[SKILL: UI/UX Pro Max (ui-ux-pro-max)]\n${UI.promptContent}\n\n` +
        `[SKILL: Ponytail (Pragmatic Senior Coder) (ponytail)]\n${PONY.promptContent}`,
    );
  });

  it('uses only the enabled members of a given list, whatever is stored, prompts trimmed', () => {
    localStorage.setItem(KEY, JSON.stringify([imported('stored')]));
    expect(buildSkillsPrompt([imported('a'), imported('b', { enabled: false }), imported('c')])).toBe(
      '\n--- ACTIVE SKILLS & EXPERTISE ---\n[SKILL: A (a)]\na rules\n\n[SKILL: C (c)]\nc rules',
    );
  });

  it('is empty when nothing is enabled', () => {
    localStorage.setItem(
      KEY,
      JSON.stringify([
        { ...UI, enabled: false },
        { ...PONY, enabled: false },
      ]),
    );
    expect(getEnabledSkills()).toEqual([]);
    expect(buildSkillsPrompt()).toBe('');
    expect(buildSkillsPrompt([])).toBe('');
  });
});

describe('skillsLimitReason', () => {
  // The backend's limit on the whole active-skills block, read from the contract both sides test.
  const LIMIT = readContract<{ skillsPromptBytes: number }>('session-limits.json').skillsPromptBytes;
  const bytes = (text: string) => new TextEncoder().encode(text).length;
  /** A skill whose block, alone, takes `size` bytes; its text is of two-byte characters and one "a" when odd. */
  function sized(size: number): Skill {
    const overhead = bytes(buildSkillsPrompt([imported('big', { promptContent: '' })]));
    const body = size - overhead;
    return imported('big', { promptContent: '\u00e9'.repeat(Math.floor(body / 2)) + (body % 2 ? 'a' : '') });
  }
  const off = (s: Skill) => ({ ...s, enabled: false });

  it('is the limit the backend keeps', () => {
    expect(MAX_SKILLS_PROMPT_BYTES).toBe(LIMIT);
    expect(bytes(buildSkillsPrompt([sized(LIMIT)]))).toBe(LIMIT);
  });

  it.each([
    ['alone at the limit', [off(UI), off(PONY)], sized(LIMIT), null],
    [
      'alone a byte past it',
      [off(UI), off(PONY)],
      sized(LIMIT + 1),
      '"BIG" is too large: as an active skill it takes 256.1 KiB, and all active skills together may take at most 256 KiB.',
    ],
    [
      'switched off itself, beside the active built-ins',
      [UI, PONY, off(sized(LIMIT))],
      sized(LIMIT),
      '"BIG" does not fit beside the active skills: together they would take 259.3 KiB, more than the 256 KiB they may take. Switch another skill off first.',
    ],
    ['beside the built-ins, with room', [UI, PONY], imported('small'), null],
    ['already active and counted once', [UI, PONY, imported('small')], imported('small'), null],
  ])('%s', (_what, list, skill, reason) => {
    const got = skillsLimitReason(list as Skill[], skill);
    if (reason === null) expect(got).toBeNull();
    else expect(got).toContain(reason);
  });
});
