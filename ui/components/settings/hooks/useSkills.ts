// State and actions of the Skills & Rules tab and the skill overlay. The list
// follows "vexal_skills_changed" from any view, also while the settings are hidden.

import { useEffect, useState } from 'react';
import { messageUnlessNative } from '@/lib/errors';
import {
  importSkillFromUrl,
  loadSkills,
  SKILLS_CHANGED_EVENT,
  saveSkills,
  skillsLimitReason,
} from '@/lib/skills/store';
import type { Skill } from '@/lib/types';

export function useSkills(onContextChanged: () => void) {
  const [skills, setSkills] = useState<Skill[]>([]);
  const [skillUrl, setSkillUrl] = useState('');
  const [installingSkill, setInstallingSkill] = useState(false);
  const [skillError, setSkillError] = useState<string | null>(null);
  const [detailSkill, setDetailSkill] = useState<Skill | null>(null);
  // The skill that could not be switched on, and why (shown on its card).
  const [skillRefusal, setSkillRefusal] = useState<{ id: string; reason: string } | null>(null);

  const installSkill = async () => {
    if (skillUrl.trim() === '') return;
    setSkillError(null);
    setInstallingSkill(true);
    try {
      await importSkillFromUrl(skillUrl);
      setSkillUrl('');
      setSkills(loadSkills());
      onContextChanged();
    } catch (err) {
      setSkillError(messageUnlessNative(err, 'Failed to install skill'));
    } finally {
      setInstallingSkill(false);
    }
  };

  /** Switches a skill on or off; false when it stays off because the active skills could not take it. */
  const toggleSkill = (id: string): boolean => {
    // From the store, not the state: another view may have changed it.
    const stored = loadSkills();
    const skill = stored.find((s) => s.id === id);
    const reason = skill && !skill.enabled ? skillsLimitReason(stored, skill) : null;
    setSkillRefusal(reason ? { id, reason } : null);
    if (reason) return false;
    const next = stored.map((s) => (s.id === id ? { ...s, enabled: !s.enabled } : s));
    saveSkills(next);
    setSkills(next);
    onContextChanged();
    return true;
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
    skillRefusal,
    setSkillRefusal,
    toggleSkill,
    detailSkill,
    setDetailSkill,
  };
}
