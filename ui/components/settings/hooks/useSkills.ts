// State and actions of the Skills & Rules tab and the skill overlay. The list
// follows "vexal_skills_changed" from any view, also while the settings are hidden.

import { useEffect, useState } from 'react';
import { errorObjectMessage } from '@/lib/errors';
import { importSkillFromUrl, loadSkills, SKILLS_CHANGED_EVENT, saveSkills } from '@/lib/skills/store';
import type { Skill } from '@/lib/types';

export function useSkills(onServersChanged: () => void) {
  const [skills, setSkills] = useState<Skill[]>([]);
  const [skillUrl, setSkillUrl] = useState('');
  const [installingSkill, setInstallingSkill] = useState(false);
  const [skillError, setSkillError] = useState<string | null>(null);
  const [detailSkill, setDetailSkill] = useState<Skill | null>(null);

  const installSkill = async () => {
    if (skillUrl.trim() === '') return;
    setSkillError(null);
    setInstallingSkill(true);
    try {
      await importSkillFromUrl(skillUrl);
      setSkillUrl('');
      setSkills(loadSkills());
      onServersChanged();
    } catch (err) {
      setSkillError(errorObjectMessage(err, 'Failed to install skill'));
    } finally {
      setInstallingSkill(false);
    }
  };

  const toggleSkill = (id: string) => {
    // From the store, not the state: another view may have changed it.
    const next = loadSkills().map((s) => (s.id === id ? { ...s, enabled: !s.enabled } : s));
    saveSkills(next);
    setSkills(next);
    onServersChanged();
  };

  useEffect(() => {
    const onSkillsChanged = () => setSkills(loadSkills());
    window.addEventListener(SKILLS_CHANGED_EVENT, onSkillsChanged);
    return () => window.removeEventListener(SKILLS_CHANGED_EVENT, onSkillsChanged);
  }, []);

  return {
    skills,
    setSkills,
    skillUrl,
    setSkillUrl,
    installSkill,
    installingSkill,
    skillError,
    setSkillError,
    toggleSkill,
    detailSkill,
    setDetailSkill,
  };
}
