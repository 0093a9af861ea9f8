'use client';

// pending: stand-in for the Skills & Rules tab; same props, body replaced when the tab lands.
import type { Dispatch, SetStateAction } from 'react';
import type { Skill } from '@/lib/types';

export type SkillsRulesTabProps = {
  skills: Skill[];
  setSkills: Dispatch<SetStateAction<Skill[]>>;
  skillUrl: string;
  setSkillUrl: Dispatch<SetStateAction<string>>;
  installSkill: () => Promise<void>;
  installingSkill: boolean;
  skillError: string | null;
  toggleSkill: (id: string) => void;
  setDetailSkill: Dispatch<SetStateAction<Skill | null>>;
  onServersChanged: () => void;
};

export function SkillsRulesTab({ skills, skillError }: SkillsRulesTabProps) {
  return (
    <div className="flex flex-col gap-3">
      <h2 className="font-serif text-2xl">Skills &amp; Rules</h2>
      <p className="text-[13px] text-[var(--text-muted)]">Skills are not available in this build yet.</p>
      <p className="text-[13px] text-[var(--text-muted)]">{`${skills.length} skills`}</p>
      {skillError && <p className="text-[13px] text-rose-400">{skillError}</p>}
    </div>
  );
}

export default SkillsRulesTab;
