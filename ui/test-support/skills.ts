// A skill as an import from a code-host repository makes it, for the tests of
// the views that show skills.
import type { Skill } from '@/lib/types';

export function importedSkill(over: Partial<Skill> = {}): Skill {
  return {
    id: 'team-rules',
    name: 'Team Rules',
    description: 'Skill imported from https://github.com/acme/team-rules',
    version: '1.0.0',
    author: 'acme',
    sourceUrl: 'https://github.com/acme/team-rules',
    enabled: true,
    isBuiltin: false,
    category: 'custom',
    icon: '📦',
    promptContent: '# Team Rules\n  keep it short',
    ...over,
  };
}
