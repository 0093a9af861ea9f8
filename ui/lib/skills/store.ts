// pending: stand-in for the skills store; same names and types, bodies replaced when the store lands.

import type { Skill } from '@/lib/types';

/** Window event sent when the stored skills change; views that show skills reload them. */
export const SKILLS_CHANGED_EVENT = 'vexal_skills_changed';

const NOT_AVAILABLE = 'MCP bridge client not available in this build yet';

/** Never throws. */
export function loadSkills(): Skill[] {
  return [];
}

export function saveSkills(_skills: Skill[]): void {}

export async function importSkillFromUrl(_url: string): Promise<Skill> {
  throw new Error(NOT_AVAILABLE);
}

/** The stored skills that are enabled, in order. */
export function getEnabledSkills(): Skill[] {
  return loadSkills().filter((s) => s.enabled);
}

/** Synchronous; empty while no skill is enabled. */
export function buildSkillsPrompt(_skills?: Skill[]): string {
  return '';
}
