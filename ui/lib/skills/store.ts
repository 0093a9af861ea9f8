// The skills store in browser storage: the built-in skills merged with what
// the user switched and imported, the import itself, and the active-skills
// block the backend session receives.

import { toMessage } from '@/lib/errors';
import type { Skill } from '@/lib/types';
import { BUILTIN_SKILLS } from './builtin';
import { fetchSkillText, skillFetchAddress, skillFromText, skillIdOf } from './source';

export const SKILLS_STORAGE_KEY = 'vexal_ide_skills';
/** Window event sent when the stored skills change; views that show skills reload them. */
export const SKILLS_CHANGED_EVENT = 'vexal_skills_changed';
export const EMPTY_SKILL_ADDRESS_MESSAGE = 'Please enter a valid GitHub URL or SKILL.md link';
const STORAGE_FULL_MESSAGE = 'Could not save skill: browser storage is full';
const SKILLS_PROMPT_HEADER = '\n--- ACTIVE SKILLS & EXPERTISE ---\n';
/**
 * The most a session's active-skills block may take, in UTF-8 bytes: the
 * backend refuses a larger one (tests/contract/session-limits.json), so it is
 * checked wherever a skill is imported or switched on.
 */
export const MAX_SKILLS_PROMPT_BYTES = 256 * 1024;

function builtins(): Skill[] {
  return BUILTIN_SKILLS.map((s) => ({ ...s }));
}

/** Stores the list and announces it; throws when storage refuses it. */
function writeSkills(list: Skill[]): void {
  localStorage.setItem(SKILLS_STORAGE_KEY, JSON.stringify(list));
  window.dispatchEvent(new Event(SKILLS_CHANGED_EVENT));
}

/** Stores the list and announces it; a failure is logged and swallowed. */
export function saveSkills(list: Skill[]): void {
  try {
    writeSkills(list);
  } catch (err) {
    console.error('Failed to save skills', err);
  }
}

/**
 * The skills to show: the built-ins first (keeping a stored switch and a
 * stored non-empty prompt text), then the other stored skills in stored
 * order. Nothing usable stored: the built-ins are stored and returned.
 * Unreadable storage: the built-ins, with nothing stored. Never throws.
 */
export function loadSkills(): Skill[] {
  let stored: unknown;
  try {
    const raw = localStorage.getItem(SKILLS_STORAGE_KEY);
    if (!raw) {
      saveSkills(builtins());
      return builtins();
    }
    stored = JSON.parse(raw);
  } catch {
    return builtins();
  }
  if (!Array.isArray(stored) || stored.length === 0) {
    saveSkills(builtins());
    return builtins();
  }
  if (stored.some((e) => e === null || typeof e !== 'object' || Array.isArray(e))) return builtins();
  // The last entry of a repeated id counts, at the place of the first.
  const byId = new Map<unknown, Skill>();
  for (const entry of stored as Skill[]) byId.set(entry.id, entry);
  const builtinIds = new Set(BUILTIN_SKILLS.map((s) => s.id));
  const merged = BUILTIN_SKILLS.map((b) => {
    const s = byId.get(b.id);
    if (!s) return { ...b };
    return {
      ...b,
      enabled: s.enabled ?? b.enabled,
      promptContent: typeof s.promptContent === 'string' && s.promptContent !== '' ? s.promptContent : b.promptContent,
    };
  });
  for (const [id, s] of byId) if (!builtinIds.has(id as string)) merged.push(s);
  return merged;
}

/** The enabled skills, in list order. */
export function getEnabledSkills(): Skill[] {
  return loadSkills().filter((s) => s.enabled === true);
}

/**
 * The active-skills block of the enabled members of `list` (of the stored
 * skills when none is given); empty when none is enabled.
 */
export function buildSkillsPrompt(list?: Skill[]): string {
  const enabled = list ? list.filter((s) => s.enabled === true) : getEnabledSkills();
  if (enabled.length === 0) return '';
  const entries = enabled.map((s) => {
    const text = typeof s.promptContent === 'string' ? s.promptContent.trim() : '';
    return `[SKILL: ${s.name} (${s.id})]\n${text}`;
  });
  return SKILLS_PROMPT_HEADER + entries.join('\n\n');
}

// Rounded up, so a size past the limit never reads as the limit.
const kib = (bytes: number) => `${Math.ceil((bytes * 10) / 1024) / 10} KiB`;

/**
 * Why `skill` cannot be active beside the other enabled members of `list`
 * (the active-skills block would pass `MAX_SKILLS_PROMPT_BYTES`), or null
 * when it can.
 */
export function skillsLimitReason(list: readonly Skill[], skill: Skill): string | null {
  const others = list.filter((s) => s.id !== skill.id && s.enabled === true);
  const on = { ...skill, enabled: true };
  const bytes = new TextEncoder().encode(buildSkillsPrompt([...others, on])).length;
  if (bytes <= MAX_SKILLS_PROMPT_BYTES) return null;
  const limit = kib(MAX_SKILLS_PROMPT_BYTES);
  const alone = new TextEncoder().encode(buildSkillsPrompt([on])).length;
  if (alone > MAX_SKILLS_PROMPT_BYTES) {
    return `"${skill.name}" is too large: as an active skill it takes ${kib(alone)}, and all active skills together may take at most ${limit}.`;
  }
  return `"${skill.name}" does not fit beside the active skills: together they would take ${kib(bytes)}, more than the ${limit} they may take. Switch another skill off first.`;
}

/**
 * Replaces any skill of the same id with this one and stores the list. Unlike
 * `saveSkills` it fails when storage refuses, so an import is never reported
 * done for a skill that was not kept.
 */
function upsertSkill(skill: Skill): void {
  const id = skillIdOf(skill.id);
  const list = loadSkills().filter((s) => s.id !== id);
  list.push({ ...skill, id, isBuiltin: false });
  try {
    writeSkills(list);
  } catch (err) {
    const full = err instanceof DOMException && (err.name === 'QuotaExceededError' || err.code === 22);
    throw new Error(full ? STORAGE_FULL_MESSAGE : `Could not save skill: ${toMessage(err, 'storage refused it')}`);
  }
}

/**
 * Fetches, stores and returns the skill at the address the user entered.
 * Fails with a message for the user: an empty address, a failed fetch
 * ("Could not fetch skill: …"), a skill that would make the active skills
 * larger than a session takes, or storage that refused the skill.
 */
export async function importSkillFromUrl(input: string): Promise<Skill> {
  const address = String(input ?? '').trim();
  if (!address) throw new Error(EMPTY_SKILL_ADDRESS_MESSAGE);
  let text: string;
  try {
    text = await fetchSkillText(skillFetchAddress(address));
  } catch (err) {
    throw new Error(`Could not fetch skill: ${toMessage(err, 'Network error')}`);
  }
  const skill = skillFromText(text, address);
  const tooLarge = skillsLimitReason(loadSkills(), { ...skill, id: skillIdOf(skill.id) });
  if (tooLarge) throw new Error(`Could not install skill: ${tooLarge}`);
  upsertSkill(skill);
  return skill;
}
