'use client';

// pending: stand-in for the skill detail overlay; same props, body replaced when the overlay lands.
import type { Dispatch, SetStateAction } from 'react';
import type { Skill } from '@/lib/types';

export type SkillDetailOverlayProps = {
  detailSkill: Skill;
  setDetailSkill: Dispatch<SetStateAction<Skill | null>>;
  toggleSkill: (id: string) => void;
};

export function SkillDetailOverlay({ detailSkill, setDetailSkill }: SkillDetailOverlayProps) {
  return (
    <div
      className="fixed inset-0 z-40 flex items-center justify-center bg-black/60"
      onClick={() => setDetailSkill(null)}
    >
      <div
        role="dialog"
        aria-label={detailSkill.name}
        onClick={(e) => e.stopPropagation()}
        className="rounded-xl border border-white/10 bg-[#141415] p-6 text-[13px]"
      >
        <div className="font-medium">{detailSkill.name}</div>
        <button type="button" className="mt-4 rounded-md bg-white/10 px-3 py-1" onClick={() => setDetailSkill(null)}>
          Done
        </button>
      </div>
    </div>
  );
}

export default SkillDetailOverlay;
